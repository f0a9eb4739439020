#include "mossgate/app.h"

#include "mossgate/logging_utils.h"

namespace mossgate {

MossgateApplication::MossgateApplication(int& argc, char** argv) : QApplication(argc, argv) {}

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
