#include "mossgate/base/counted_jobs.h"

namespace mossgate {

void CountedJobs::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [this] { return running_ == 0; });
}

bool CountedJobs::is_closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

void CountedJobs::throw_if_closed() const {
    if (is_closed()) throw OperationCancelled();
}

CountedJobs::Turn::Turn(CountedJobs& jobs) : jobs_(jobs) {
    const std::lock_guard lock(jobs_.mutex_);
    if (jobs_.closed_) throw OperationCancelled();
    ++jobs_.running_;
}

CountedJobs::Turn::~Turn() {
    const std::lock_guard lock(jobs_.mutex_);
    if (--jobs_.running_ == 0) jobs_.idle_.notify_all();
}

}  // namespace mossgate
