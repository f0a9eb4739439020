// The cancellation primitives every wait races against: the token, its signal and the exception it ends a
// wait with. On the ground floor, so that the platform layer's waits use the same ones (async.h offers them
// too).
#pragma once

#include <QObject>
#include <memory>

namespace mossgate {

// Thrown when an operation is cancelled. Deliberately not a std::exception: `catch (const std::exception&)`
// never swallows a cancellation.
class OperationCancelled {
public:
    const char* what() const noexcept { return "Operation cancelled"; }
};

// Emits `cancelled()` once, on the thread that called cancel().
class CancelNotifier : public QObject {
    Q_OBJECT
signals:
    void cancelled();
};

// Shared cancellation state: copies refer to the same state.
class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool is_cancelled() const;
    // Throws OperationCancelled when cancelled.
    void throw_if_cancelled() const;
    // The object whose `cancelled()` signal a wait races against. Lives as long as any copy of the token.
    CancelNotifier* notifier() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mossgate
