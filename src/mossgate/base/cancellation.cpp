/*
 * Cancellation is a one-way atomic flag for polling, paired with a notifier whose signal wakes
 * connected waits.
 */
#include "mossgate/base/cancellation.h"

#include <atomic>

namespace mossgate {

struct CancelToken::State {
    std::atomic<bool> cancelled{false};
    std::unique_ptr<CancelNotifier> notifier = std::make_unique<CancelNotifier>();
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    // The flag is set before the signal goes out, so code that connects first and checks the flag
    // second misses no cancellation; repeated calls stop here.
    if (state_->cancelled.exchange(true)) return;
    emit state_->notifier->cancelled();
}

bool CancelToken::is_cancelled() const {
    return state_->cancelled.load();
}

void CancelToken::throw_if_cancelled() const {
    if (is_cancelled()) throw OperationCancelled();
}

CancelNotifier* CancelToken::notifier() const {
    return state_->notifier.get();
}

}  // namespace mossgate
