// ui_task: how the window and the dialogs start a controller flow without outliving themselves.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <functional>
#include <utility>

#include "mossgate/async.h"
#include "mossgate/base/logger.h"
#include "mossgate/ui/ui_guard.h"

namespace mossgate {

namespace detail {

inline QCoro::Task<> no_ui_flow() {
    co_return;
}

// An error that escapes a window's flow goes to the unhandled-error log, as any error of an asynchronous
// slot does; a cancelled flow ends without a report.
inline QCoro::Task<> report_ui_flow(QCoro::Task<> flow) {
    try {
        co_await std::move(flow);
    } catch (const OperationCancelled&) {
    } catch (...) {
        log_unhandled_exception(std::current_exception());
    }
}

}  // namespace detail

// Starts `flow(widget, token)` as a kept task on a later turn of the loop and returns its handle. What
// escapes the flow is logged at critical level as "Unhandled exception" (a cancellation is passed over). The
// flow receives a QPointer and must check it after every await before it touches the widget again; when the
// widget is gone before the flow starts, nothing runs. `flow` is a plain callable that returns a member
// coroutine's Task (never a coroutine lambda with captures): what it captures lives as long as the task, and
// the coroutine takes its parameters by value.
//   _manual_sync_task = ui_task(this, [](QPointer<MainWindow> self, CancelToken token) {
//       return self->_retry_sync_now(std::move(token));
//   });
template <typename Widget, typename Flow>
KeptTask ui_task(Widget* widget, Flow flow) {
    QPointer<Widget> guard(widget);
    return start_kept([guard, flow = std::move(flow)](CancelToken token) -> QCoro::Task<> {
        if (!guard) return detail::no_ui_flow();
        return detail::report_ui_flow(flow(guard, std::move(token)));
    });
}

// True while `task` has been started and has not ended: the single-flight test of the window's tasks.
inline bool is_running(const KeptTask& task) {
    return task.exists() && !task.is_done();
}

}  // namespace mossgate
