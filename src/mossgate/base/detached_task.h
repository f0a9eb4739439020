// Tasks started and left to run: spawn_detached and the handle of a task the program keeps. On the ground
// floor, so that the platform layer starts its own detached work the same way (async.h offers them too).
#pragma once

#include <QCoro/QCoroTask>
#include <atomic>
#include <functional>
#include <memory>

#include "mossgate/base/cancellation.h"

namespace mossgate {

using TaskFactory = std::function<QCoro::Task<>()>;

// Starts `factory()` on a later turn of the loop and awaits it; whatever escapes is logged at error level on
// mossgate.async with its message (or "unknown"), a cancellation at info level. Never drop a Task: use this.
void spawn_detached(TaskFactory factory);

// A task the program keeps: its token and whether it has ended.
class KeptTask {
public:
    KeptTask() = default;
    void cancel() const { token_.cancel(); }
    bool is_done() const { return !done_ || done_->load(); }
    bool exists() const { return static_cast<bool>(done_); }
    const CancelToken& token() const { return token_; }

private:
    friend KeptTask start_kept(std::function<QCoro::Task<>(CancelToken)> factory);
    CancelToken token_;
    std::shared_ptr<std::atomic<bool>> done_;
};

// Starts `factory(token)` as a detached task (see spawn_detached) and returns its handle.
KeptTask start_kept(std::function<QCoro::Task<>(CancelToken)> factory);

}  // namespace mossgate
