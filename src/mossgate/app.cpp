#include "mossgate/app.h"

#include "mossgate/base/logger.h"

namespace mossgate {

MossgateApplication::MossgateApplication(int& argc, char** argv) : QApplication(argc, argv) {}

MossgateApplication::~MossgateApplication() {
    flush_deferred_deletes();
}

void flush_deferred_deletes() {
    // A deleted object may schedule the deletion of others (a manager's replies): repeat a few rounds.
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

bool MossgateApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // Whatever escapes, a cancellation included, is logged like every other unhandled error.
        log_unhandled_exception(std::current_exception());
        return false;
    }
}

}  // namespace mossgate
