#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <stdexcept>

#include "mossgate/async.h"
#include "mossgate/ui/ui_task.h"
#include "support/log_capture.h"

namespace mossgate {
namespace {

// A widget whose flow waits for a signal the test sends, then touches the widget if it still exists.
class Probe : public QWidget {
public:
    int touched = 0;
    QCoro::Task<> wait_then_touch(QPointer<Probe> self, QObject* gate, CancelToken token) {
        co_await wait_for_signal(gate, &QObject::objectNameChanged, token);
        if (!self) co_return;
        ++self->touched;
    }
    QCoro::Task<> fail() {
        throw std::runtime_error("boom");
        co_return;
    }
};

void run_loop_until(const KeptTask& task) {
    for (int turn = 0; turn < 1000 && is_running(task); ++turn) QCoreApplication::processEvents();
}

TEST(UiTaskTest, FlowTouchesALiveWidgetAndSkipsAGoneOne) {
    QObject gate;
    auto probe = std::make_unique<Probe>();
    Probe* raw = probe.get();
    QObject* gate_ptr = &gate;
    KeptTask live = ui_task(raw, [gate_ptr](QPointer<Probe> self, CancelToken token) {
        return self->wait_then_touch(self, gate_ptr, std::move(token));
    });
    QCoreApplication::processEvents();
    EXPECT_TRUE(is_running(live));
    gate.setObjectName(QStringLiteral("go"));
    run_loop_until(live);
    EXPECT_FALSE(is_running(live));
    EXPECT_EQ(raw->touched, 1);

    // Gone while the flow waits: the flow ends without touching it.
    KeptTask orphaned = ui_task(raw, [gate_ptr](QPointer<Probe> self, CancelToken token) {
        return self->wait_then_touch(self, gate_ptr, std::move(token));
    });
    QCoreApplication::processEvents();
    probe.reset();
    gate.setObjectName(QStringLiteral("again"));
    run_loop_until(orphaned);
    EXPECT_FALSE(is_running(orphaned));

    // Gone before the flow starts: nothing runs.
    auto late = std::make_unique<Probe>();
    KeptTask never = ui_task(late.get(), [](QPointer<Probe> self, CancelToken) { return self->fail(); });
    late.reset();
    run_loop_until(never);
    EXPECT_FALSE(is_running(never));
}

TEST(UiTaskTest, AnEscapingErrorIsLoggedAsUnhandledAndACancellationIsNot) {
    testsupport::LogCapture unhandled("mossgate.unhandled");
    Probe probe;
    QObject gate;
    QObject* gate_ptr = &gate;
    KeptTask cancelled = ui_task(&probe, [gate_ptr](QPointer<Probe> self, CancelToken token) {
        return self->wait_then_touch(self, gate_ptr, std::move(token));
    });
    QCoreApplication::processEvents();
    cancelled.cancel();
    run_loop_until(cancelled);
    EXPECT_FALSE(is_running(cancelled));
    EXPECT_TRUE(unhandled.messages(spdlog::level::critical).empty());

    KeptTask failing = ui_task(&probe, [](QPointer<Probe> self, CancelToken) { return self->fail(); });
    run_loop_until(failing);
    EXPECT_FALSE(is_running(failing));
    EXPECT_EQ(unhandled.messages(spdlog::level::critical),
              std::vector<std::string>{"Unhandled exception\nstd::runtime_error: boom"});
    EXPECT_FALSE(is_running(KeptTask()));
}

}  // namespace
}  // namespace mossgate
