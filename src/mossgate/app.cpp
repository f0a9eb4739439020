#include "mossgate/app.h"

#include "mossgate/async.h"
#include "mossgate/logging_utils.h"

namespace mossgate {

MossgateApplication::MossgateApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool MossgateApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const OperationCancelled&) {
        // A cancellation that reached the event loop has already done its work.
        return false;
    } catch (...) {
        log_unhandled_exception(std::current_exception());
        return false;
    }
}

}  // namespace mossgate
