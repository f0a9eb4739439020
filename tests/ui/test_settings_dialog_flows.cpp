// The settings dialog's controller flows against a real controller: the switches, the preferred-address scan
// with the stand-in speed-test tool, the usage retry against the local API service and the personal reset.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "mossgate/controller.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/state_store.h"
#include "mossgate/ui/settings_dialog.h"
#include "mossgate/ui/widgets/fitted_label.h"
#include "mossgate/ui/widgets/rounded_progress_bar.h"
#include "mossgate/ui/widgets/spinner_glyph.h"
#include "support/controller_harness.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;

namespace {

// Two addresses in two countries, as the tool writes them (escapes of the stand-in's script).
const QByteArray RESULT_CSV =
    "IP \\xE5\\x9C\\xB0\\xE5\\x9D\\x80,sent,received,loss,latency,speed,colo\\r\\n"
    "104.16.1.1,4,4,0.00,150.00,12.50,SJC\\r\\n104.16.2.2,4,4,0.00,160.00,11.00,FRA\\r\\n";

// Closes every modal box the dialog runs, the moment it comes up, and notes what it showed and what the
// status line read meanwhile. The queued answers leave the next boxes, in order; then the accepting button.
class BoxAnswerer : public QObject {
public:
    // A snapshot taken before the box is answered, because answering closes the box and may even
    // destroy the dialog. With the dialog already gone, status_line is empty and bar_value is -1.
    struct Seen {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        QString status_line;
        int bar_value;
        bool text_fits;
    };
    using Answer = std::function<void(QMessageBox*)>;

    // The box runs its own event loop while the test waits, so a 10 ms timer is used: it fires
    // inside that loop too and can answer from there.
    explicit BoxAnswerer(SettingsDialog* dialog) : dialog_(dialog) {
        connect(&poll_, &QTimer::timeout, this, &BoxAnswerer::look);
        poll_.start(10);
    }

    // Returns right after the click, since the click closes the box. If no button has the accept
    // role nothing is clicked and the box stays open; look() does not try the same box twice.
    static void accept(QMessageBox* box) {
        for (QAbstractButton* button : box->buttons()) {
            const QMessageBox::ButtonRole role = box->buttonRole(button);
            if (role == QMessageBox::AcceptRole) return button->click();
        }
    }
    static void reject(QMessageBox* box) {
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == QMessageBox::RejectRole) return button->click();
        }
    }
    // Escape goes through the box's own key handling, and close_window through its close event, so
    // both test the ways out that involve no button click.
    static void escape(QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }
    static void close_window(QMessageBox* box) { box->close(); }

    std::deque<Answer> answers;
    std::vector<Seen> seen;

private:
    void look() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The timer may fire again while an answered box is still closing; comparing with last_
        // keeps that box from being noted or answered twice.
        if (box == nullptr || box == last_) return;
        last_ = box;
        // With MOSSGATE_RENDER_DIR set, a picture of the box is kept for a look by eye. The name
        // carries the icon number, so a later box with the same icon replaces the earlier picture.
        const QString keep = qEnvironmentVariable("MOSSGATE_RENDER_DIR");
        if (!keep.isEmpty()) {
            box->grab().save(QStringLiteral("%1/settings-box-%2.png").arg(keep).arg(int(box->icon())));
        }
        // The text, wrapped at 240 px, shows whole in a box of at most 340 px.
        const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        // A label without word wrap, or one lower than its text needs at its present width, counts
        // as not fitting, and so does a box whose label is not found under Qt's internal name.
        const bool text_fits = label != nullptr && label->wordWrap() && label->width() <= 240 &&
                               label->height() >= label->heightForWidth(label->width()) &&
                               box->width() <= 340;
        seen.push_back({box->icon(), box->windowTitle(), box->text(),
                        dialog_ ? dialog_->local_preferred_progress->full_text() : QString(),
                        dialog_ ? dialog_->local_preferred_progress_bar->value() : -1, text_fits});
        // The fallback when no answer is queued, so tests that expect a plain message box need not
        // prepare anything.
        Answer answer = &BoxAnswerer::accept;
        if (!answers.empty()) {
            // Taken off the queue before it runs: if the answer leads to another box while it is
            // still running, that box gets the next answer and not this one again.
            answer = std::move(answers.front());
            answers.pop_front();
        }
        answer(box);
    }

    // Tests destroy the dialog while this object lives on. The guarded pointer then turns null,
    // and look() records the empty values instead of reading a dead dialog.
    QPointer<SettingsDialog> dialog_;
    // Also guarded, so that a new box created at the address of a deleted one is not taken for the
    // one already answered.
    QPointer<QMessageBox> last_;
    QTimer poll_;
};

// Holds one controller, the dialog shown on it and the answerer polling for its boxes. Tests drive
// the dialog's widgets and compare them with the controller's state, the saved state and the
// tool's traces on disk.
class SettingsDialogFlowTest : public ::testing::Test {
protected:
    // A controller after preload with two nodes and the account "acc-1", the stand-in tool installed.
    void SetUp() override {
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(FAKE_CFST_PATH), join_path(harness.paths.source_core_dir, "cfst")));
        // The service and the vault below get the same two nodes, so the controller finds matching
        // data in both.
        harness.service.set_nodes(ControllerHarness::node_items(2));
        AppState stored;
        // The same date as the harness clock reads, 2026-01-01.
        stored.personal_usage_day = QStringLiteral("2026-01-01");
        harness.write_state(stored);
        harness.write_vault(ControllerHarness::node_items(2));
        // The vault just written is loaded, given the account and saved again, which keeps its
        // nodes. The id "acc-1" is the last part of the usage path the retry test serves. All this
        // has to be on disk before make_controller() preloads.
        StateStore store(harness.paths, harness.clock);
        NodeVault vault = store.load_vault();
        vault.account_info = {{"account_id", "acc-1"}};
        store.save_vault(vault);
        make_controller();
    }
    // The answerer goes first, so its timer no longer polls while the dialog is taken down; the
    // dialog goes before the harness and the controller it refers to.
    void TearDown() override {
        answerer.reset();
        dialog.reset();
    }

    // Also used in mid-test to start over from the saved state. The old dialog holds a reference
    // to the old controller, so it is dropped before the controller is replaced; the new one is
    // built after preload, when the state is loaded.
    void make_controller() {
        dialog.reset();
        controller = &harness.make_controller();
        ASSERT_TRUE(controller->preload());
        dialog = std::make_unique<SettingsDialog>(*controller);
        dialog->show();
        answerer = std::make_unique<BoxAnswerer>(dialog.get());
    }

    // Expected wording is looked up by key through the controller, so the tests do not depend on
    // the words of the current language.
    QString text(const char* key) const { return controller->text(QString::fromLatin1(key)); }
    // Has to be written before the scan is started. The scripts here use the commands line,
    // result, await, exit and hang.
    void script(const QByteArray& lines) {
        write_file(join_path(harness.paths.runtime_core_dir, "fake_cfst_script.txt"), lines);
    }
    // Creates the file that an await line of the script names: after release("go_download") the
    // script moves past "await go_download".
    void release(const char* name) { write_file(join_path(harness.paths.runtime_core_dir, name), "go"); }
    bool tool_running() const {
        // The canonical path resolves links, to match the path the system reports for a process.
        // It is empty when the file does not exist, and the check in the loop then keeps a process
        // with an empty path from matching.
        const QString tool = QFileInfo(join_path(harness.paths.runtime_core_dir, "cfst")).canonicalFilePath();
        for (const auto& process : platform::system_platform().list_processes()) {
            if (!tool.isEmpty() && process.executable_path == tool) return true;
        }
        return false;
    }
    // Tells whether the tool has run at all, not whether it runs now. Nothing in these tests
    // removes the file, so checks that expect false have to come before the first scan.
    bool tool_started() const {
        return QFile::exists(join_path(harness.paths.runtime_core_dir, "fake_cfst_args.txt"));
    }
    // The preferred-address mode on through its box, as a user turns it on before the first scan.
    void turn_preferred_mode_on() {
        dialog->menu_list->setCurrentRow(1);
        dialog->local_preferred_checkbox->click();
        // The click takes effect through the controller and not at once; the scan button coming
        // into view shows that the mode is on.
        ASSERT_TRUE(
            ControllerHarness::wait_until([&] { return !dialog->local_preferred_button->isHidden(); }));
    }
    static bool wait_for(const std::function<bool()>& done) { return ControllerHarness::wait_until(done); }

    // Declared first and so destroyed last: the controller pointer, the dialog and the answerer
    // all depend on what the harness holds.
    ControllerHarness harness;
    AppController* controller = nullptr;
    std::unique_ptr<SettingsDialog> dialog;
    std::unique_ptr<BoxAnswerer> answerer;
};

TEST_F(SettingsDialogFlowTest, EachSwitchReachesTheControllerOnceAndSurvivesReopening) {
    // Pointers to members rather than to objects, because the dialog and the controller are
    // replaced at the end of the test and the same table is then applied to the new ones.
    struct Case {
        QCheckBox* SettingsDialog::* box;
        bool AppState::* field;
        bool after_click;
    };
    const Case cases[] = {
        {&SettingsDialog::auto_latency_checkbox, &AppState::auto_test_latency_after_sync, false},
        {&SettingsDialog::close_to_tray_checkbox, &AppState::close_to_tray_on_close, false},
        {&SettingsDialog::sync_with_server_checkbox, &AppState::sync_with_server_address, false},
        {&SettingsDialog::manual_edit_checkbox, &AppState::allow_manual_address_edit, true},
        {&SettingsDialog::local_preferred_checkbox, &AppState::use_local_preferred_ip, true},
    };
    for (const Case& c : cases) {
        QCheckBox* box = (*dialog).*c.box;
        SCOPED_TRACE(box->text().toStdString());
        // The switch must start at the opposite value. Otherwise the wait below would pass at
        // once, without the click having done anything.
        ASSERT_NE(controller->state.*c.field, c.after_click);
        QSignalSpy changes(controller, &AppController::state_changed);
        box->click();
        ASSERT_TRUE(wait_for([&] { return controller->state.*c.field == c.after_click; }));
        // Gives a queued second state_changed the chance to arrive before the count is checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(changes.count(), 1);
        EXPECT_EQ(box->isChecked(), c.after_click);
        EXPECT_EQ(harness.saved_state().*c.field, c.after_click);
    }
    // The last case turned the preferred-address mode on, which brings the scan button into view.
    EXPECT_FALSE(dialog->local_preferred_button->isHidden());

    // Closed and shown again, then built anew by a controller that read the saved state.
    for (const bool fresh : {false, true}) {
        if (fresh) {
            make_controller();
        } else {
            dialog->close();
            dialog->show();
        }
        for (const Case& c : cases) EXPECT_EQ(((*dialog).*c.box)->isChecked(), c.after_click) << fresh;
    }
}

TEST_F(SettingsDialogFlowTest, AFullScanShowsItsStagesGoesOnWhileClosedAndAdoptsTheResult) {
    // The two await lines hold the tool in the latency and the download stage until the test has
    // checked each. The dialog shows its own stage text for the two Chinese stage lines instead of
    // the lines themselves.
    script(
        "line CloudflareSpeedTest\nline 开始延迟测速\nawait go_download\nline 开始下载测速\nawait go_finish\n"
        "result " +
        RESULT_CSV + "\nline 完整测速结果已写入 result.csv\n");
    turn_preferred_mode_on();
    dialog->local_preferred_button->click();
    ASSERT_TRUE(wait_for([&] {
        return dialog->local_preferred_progress->full_text() == text("status.local_preferred.latency_stage");
    }));
    EXPECT_TRUE(dialog->_local_preferred_running);
    EXPECT_FALSE(dialog->local_preferred_button->isEnabled());
    EXPECT_FALSE(dialog->cancel_local_preferred_button->isHidden());
    EXPECT_TRUE(dialog->cancel_local_preferred_button->isEnabled());
    EXPECT_FALSE(dialog->local_preferred_progress_bar->isHidden());
    EXPECT_TRUE(dialog->local_preferred_timer->isActive());
    // The ticks are driven by hand instead of waiting for the timer. The latency stage is expected
    // to stop at 50, so extra ticks from the running timer do not change the result, here or after
    // reopening.
    for (int tick = 0; tick < 30; ++tick) dialog->_tick_local_preferred_progress();
    EXPECT_EQ(dialog->local_preferred_progress_bar->value(), 50);

    // A second press while the scan runs starts nothing.
    dialog->_run_local_preferred();
    QCoreApplication::processEvents();
    EXPECT_TRUE(answerer->seen.empty());

    // Closing only hides the dialog; the scan goes on and the reopened dialog shows it.
    dialog->close();
    EXPECT_FALSE(dialog->isVisible());
    QCoreApplication::processEvents();
    EXPECT_TRUE(tool_running());
    dialog->show();
    EXPECT_EQ(dialog->local_preferred_progress->full_text(), text("status.local_preferred.latency_stage"));
    EXPECT_EQ(dialog->local_preferred_progress_bar->value(), 50);
    EXPECT_FALSE(dialog->cancel_local_preferred_button->isHidden());

    // The download stage starts the bar afresh: it goes from 50 back to 0 as the stage text
    // changes.
    release("go_download");
    ASSERT_TRUE(wait_for([&] {
        return dialog->local_preferred_progress->full_text() == text("status.local_preferred.download_stage");
    }));
    EXPECT_EQ(dialog->local_preferred_progress_bar->value(), 0);
    const QString keep = qEnvironmentVariable("MOSSGATE_RENDER_DIR");
    if (!keep.isEmpty())
        widget_test::render(*dialog).save(keep + QStringLiteral("/settings-scan-running.png"));

    release("go_finish");
    ASSERT_TRUE(wait_for([&] { return !dialog->_local_preferred_running; }));
    // Relies on the running flag falling after the box has come up; by then the answerer has noted
    // it.
    ASSERT_EQ(answerer->seen.size(), 1u);
    // A reference into the vector, so it stays valid as long as no further box is noted.
    const BoxAnswerer::Seen& success = answerer->seen.front();
    EXPECT_EQ(success.icon, QMessageBox::Information);
    EXPECT_EQ(success.title, text("dialog.local_preferred.title"));
    EXPECT_EQ(success.text, text("dialog.local_preferred.success_replaced"));
    // While the box is open, the status line repeats its text and the bar stands at 100; both are
    // cleared once it closes.
    EXPECT_EQ(success.status_line, success.text);
    EXPECT_EQ(success.bar_value, 100);
    EXPECT_TRUE(success.text_fits);
    // Once the box is closed the display is idle again.
    EXPECT_TRUE(dialog->local_preferred_progress->full_text().isEmpty());
    EXPECT_TRUE(dialog->local_preferred_progress_bar->isHidden());
    EXPECT_FALSE(dialog->local_preferred_timer->isActive());
    EXPECT_TRUE(dialog->local_preferred_button->isEnabled());
    EXPECT_TRUE(dialog->cancel_local_preferred_button->isHidden());

    const AppState saved = harness.saved_state();
    // One entry for each of the two address rows in RESULT_CSV.
    EXPECT_EQ(saved.local_preferred_result.entries.size(), 2);
    EXPECT_TRUE(saved.use_local_preferred_ip);
    // Using the local result and following the server's address exclude each other here: the sync
    // switch, on by default, ends up off in the saved state and in the dialog.
    EXPECT_FALSE(saved.sync_with_server_address);
    EXPECT_TRUE(dialog->local_preferred_checkbox->isChecked());
    EXPECT_FALSE(dialog->sync_with_server_checkbox->isChecked());
    EXPECT_FALSE(tool_running());
}

TEST_F(SettingsDialogFlowTest, ACancelledScanShowsNothingAndLeavesNoTool) {
    script("line waiting for the network\nhang\n");
    turn_preferred_mode_on();
    // A full copy, taken after the mode was turned on, so that the comparison at the end covers
    // the scan alone.
    const AppState before = controller->state;
    dialog->local_preferred_button->click();
    ASSERT_TRUE(
        wait_for([&] { return dialog->local_preferred_progress->full_text() == "waiting for the network"; }));
    // Makes the later check meaningful: the tool did run, so its absence after the cancel is the
    // cancel's doing.
    ASSERT_TRUE(tool_running());

    dialog->cancel_local_preferred_button->click();
    // Checked before any event is processed: the button is disabled within the click itself, which
    // rules out a second cancel while the tool is being stopped.
    EXPECT_FALSE(dialog->cancel_local_preferred_button->isEnabled());
    ASSERT_TRUE(wait_for([&] { return !dialog->_local_preferred_running; }));
    // Waited for separately, as the test does not assume that the display is cleared at the moment
    // the running flag falls.
    ASSERT_TRUE(wait_for([&] { return dialog->local_preferred_progress->full_text().isEmpty(); }));

    EXPECT_FALSE(tool_running());
    EXPECT_TRUE(answerer->seen.empty());
    EXPECT_TRUE(dialog->local_preferred_progress_bar->isHidden());
    EXPECT_FALSE(dialog->local_preferred_timer->isActive());
    EXPECT_TRUE(dialog->local_preferred_button->isEnabled());
    EXPECT_TRUE(dialog->cancel_local_preferred_button->isHidden());
    EXPECT_EQ(controller->state.local_preferred_result, before.local_preferred_result);
    EXPECT_EQ(controller->state.selected_node_fingerprint, before.selected_node_fingerprint);
}

TEST_F(SettingsDialogFlowTest, AFailedScanShowsItsOwnMessageAndKeepsTheDisplay) {
    struct Case {
        const char* name;
        QByteArray script;
        const char* message;
        // Null also means that the bar stays visible and its timer active after the failure. With
        // a text, as for "scanning", a plain tool line was shown last and both are off.
        const char* status_after;  // nullptr: the latency stage text
    };
    const Case cases[] = {
        {"exit code", "line 开始延迟测速\nexit 3\n", "cfst exited with code 3", nullptr},
        {"no result file", "line scanning\n", "result.csv not found", "scanning"},
    };
    turn_preferred_mode_on();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Boxes pile up over the cases, so the list is emptied to make the size and index 0 refer
        // to this case.
        answerer->seen.clear();
        script(c.script);
        dialog->local_preferred_button->click();
        ASSERT_TRUE(wait_for([&] { return !answerer->seen.empty() && !dialog->_local_preferred_running; }));
        ASSERT_EQ(answerer->seen.size(), 1u);
        EXPECT_EQ(answerer->seen[0].icon, QMessageBox::Warning);
        EXPECT_EQ(answerer->seen[0].title, text("dialog.local_preferred.title"));
        EXPECT_EQ(answerer->seen[0].text, QString::fromUtf8(c.message));
        EXPECT_TRUE(answerer->seen[0].text_fits);
        const QString status =
            c.status_after ? QString::fromUtf8(c.status_after) : text("status.local_preferred.latency_stage");
        EXPECT_EQ(dialog->local_preferred_progress->full_text(), status);
        // For "exit code" status_after is null, so the bar must not be hidden and the timer must
        // be active; for "no result file" it is "scanning", and both expectations turn round.
        EXPECT_EQ(dialog->local_preferred_progress_bar->isHidden(), c.status_after != nullptr);
        EXPECT_EQ(dialog->local_preferred_timer->isActive(), c.status_after == nullptr);
        EXPECT_TRUE(dialog->local_preferred_button->isEnabled());
        EXPECT_TRUE(controller->state.local_preferred_result.entries.empty());
    }
}

TEST_F(SettingsDialogFlowTest, WhileConnectedTheScanAsksFirstAndDisconnectsOnlyWhenContinued) {
    struct Case {
        const char* name;
        BoxAnswerer::Answer answer;
        bool scans;
    };
    // The scanning case stands last: the file tool_started() looks for remains after it, and the
    // refused cases before it expect none.
    const Case cases[] = {
        {"cancel button", &BoxAnswerer::reject, false},
        {"escape", &BoxAnswerer::escape, false},
        {"window closed", &BoxAnswerer::close_window, false},
        {"continue", &BoxAnswerer::accept, true},
    };
    // A scan that fails at once ends with a known message and adopts no result, which is enough to
    // show that it was started.
    script("exit 3\n");
    turn_preferred_mode_on();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_to_completion(controller->connect_selected());
        ASSERT_EQ(controller->connection_state, ConnectionState::CONNECTED);
        answerer->seen.clear();
        // One answer for the question. In the "continue" case the failure message follows as a
        // second box, and the default accept closes it.
        answerer->answers = {c.answer};
        dialog->local_preferred_button->click();
        ASSERT_TRUE(wait_for([&] { return answerer->seen.size() == (c.scans ? 2u : 1u); }));
        ASSERT_TRUE(wait_for([&] { return !dialog->_local_preferred_running; }));
        // A disconnect or a tool start that wrongly follows a refusal gets a chance to happen
        // before the checks.
        QCoreApplication::processEvents();
        EXPECT_EQ(answerer->seen[0].icon, QMessageBox::Question);
        EXPECT_EQ(answerer->seen[0].text, text("dialog.local_preferred.vpn_connected"));
        EXPECT_TRUE(answerer->seen[0].text_fits);
        EXPECT_EQ(controller->connection_state,
                  c.scans ? ConnectionState::DISCONNECTED : ConnectionState::CONNECTED);
        EXPECT_EQ(tool_started(), c.scans);
        if (c.scans) EXPECT_EQ(answerer->seen[1].text, QStringLiteral("cfst exited with code 3"));
        // Holds for the failed scan as well: the script prints no line before it exits, so there
        // is no status text to keep.
        EXPECT_TRUE(dialog->local_preferred_progress->full_text().isEmpty());
    }
}

// The dialog may go away while its flow waits on the controller or runs a box: the flow ends without
// touching it (an AddressSanitizer build reports any access).
TEST_F(SettingsDialogFlowTest, DestroyingTheDialogMidFlowIsSafe) {
    turn_preferred_mode_on();
    {
        SCOPED_TRACE("during the question box");
        run_to_completion(controller->connect_selected());
        // Runs from inside look() while the question is open, so the flow comes back from its box
        // to a dialog that no longer exists.
        answerer->answers = {[this](QMessageBox*) { dialog.reset(); }};
        dialog->local_preferred_button->click();
        ASSERT_TRUE(wait_for([&] { return !dialog; }));
        // Lets whatever is left of the flow run on without the dialog; a late access would happen
        // in these turns.
        for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents();
        // Losing the dialog counts as no consent: the connection stays up and no scan starts.
        EXPECT_EQ(controller->connection_state, ConnectionState::CONNECTED);
        EXPECT_FALSE(tool_started());
        // The second part needs a disconnected controller, or the scan would begin with the
        // question again.
        run_to_completion(controller->disconnect());
    }
    {
        SCOPED_TRACE("during the scan");
        // The old answerer watches the destroyed dialog. The mode need not be turned on again,
        // since it is kept in the controller's state and not in the dialog.
        answerer.reset();
        dialog = std::make_unique<SettingsDialog>(*controller);
        answerer = std::make_unique<BoxAnswerer>(dialog.get());
        script("line waiting\nhang\n");
        dialog->local_preferred_button->click();
        ASSERT_TRUE(wait_for([&] { return dialog->local_preferred_progress->full_text() == "waiting"; }));
        dialog.reset();
        // Sent by hand after the dialog is gone: a connection that still led to it would be
        // followed now.
        emit controller->local_preferred_progress(QString::fromUtf8("开始下载测速"));
        // The scan outlives the dialog and its script hangs, so it has to be cancelled through the
        // controller to end the tool.
        run_to_completion(controller->cancel_local_preferred());
        ASSERT_TRUE(wait_for([&] { return !tool_running(); }));
        for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents();
        EXPECT_TRUE(answerer->seen.empty());
    }
}

// A switch whose state cannot be saved (here the state file cannot be replaced) says why on status_message
// from its detached task; nothing escapes it, as an unhandled error or a background one, and the box keeps
// the user's click.
TEST_F(SettingsDialogFlowTest, AFailedSaveOfASwitchSaysWhyAndKeepsTheClick) {
    // Both captures start before the click, so they cover the whole life of the detached task.
    LogCapture background("mossgate.async");
    LogCapture unhandled("mossgate.unhandled");
    QStringList messages;
    QObject::connect(controller, &AppController::status_message,
                     [&messages](const QString& message) { messages << message; });
    QFile::remove(harness.paths.state_file);
    // The state file's path becomes a directory with something in it, which a file cannot replace.
    // Unlike a missing write permission, this also holds for a privileged user.
    ASSERT_TRUE(QDir().mkpath(harness.paths.state_file + QStringLiteral("/blocker")));
    dialog->menu_list->setCurrentRow(1);
    dialog->manual_edit_checkbox->click();
    ASSERT_TRUE(wait_for([&] { return !messages.isEmpty(); }));
    // Just the start is compared, as the rest is the reason the failed replacement gave.
    EXPECT_TRUE(
        messages.front().startsWith(QStringLiteral("Cannot replace %1: ").arg(harness.paths.state_file)))
        << messages.front().toStdString();
    EXPECT_TRUE(background.messages(spdlog::level::err).empty());
    EXPECT_TRUE(unhandled.messages(spdlog::level::critical).empty());
    EXPECT_TRUE(dialog->manual_edit_checkbox->isChecked());
}

TEST_F(SettingsDialogFlowTest, RetryShowsTheServiceUsageOrItsFailure) {
    struct Case {
        const char* name;
        int status;
        const char* value;  // the count shown after the answer
        const char* time_key;
        bool retry_after;
    };
    const Case cases[] = {
        {"usage", 200, "61234", "usage.fetch_time", false},
        {"error answer", 500, "--", "usage.failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 500 answer carries the same usage number, so "--" in that case shows that the body
        // of a failed answer is not used.
        harness.service.set_response("/api/cloudflare-usage/acc-1",
                                     json_response(c.status, {{"usage", 61234}}));
        // No usage, no fetch time and an earlier error are the state in which the page offers the
        // retry button. The fields are set directly, hence the explicit refresh_usage() below.
        controller->state.account_usage.reset();
        controller->state.account_usage_fetched_at = OptionalText();
        controller->state.account_usage_last_error = QStringLiteral("an earlier failure");
        dialog->menu_list->setCurrentRow(4);
        dialog->refresh_usage();
        ASSERT_FALSE(dialog->usage_retry_button->isHidden());

        // What the page shows at each usage_changed, after the dialog's own refresh.
        struct Look {
            bool spinner, retry;
            QString time;
        };
        std::vector<Look> looks;
        // Qt calls direct connections in the order they were made, so this one, made after the
        // dialog's, sees the page already redrawn.
        const QMetaObject::Connection watch =
            QObject::connect(controller, &AppController::usage_changed, [&] {
                looks.push_back({!dialog->usage_spinner->isHidden(), !dialog->usage_retry_button->isHidden(),
                                 dialog->usage_time_label->text()});
            });
        // Requests made before the click are set aside, so the check at the end counts new ones.
        const int asked_before = harness.service.count("/api/cloudflare-usage/acc-1");
        dialog->usage_retry_button->click();
        // The first signal marks the start of the request, with spinner and no retry button; the
        // second marks the answer or the failure.
        ASSERT_TRUE(wait_for([&] { return looks.size() == 2; }));
        // The lambda refers to looks, which ends with this pass of the loop, so the connection
        // must not outlive it.
        QObject::disconnect(watch);

        EXPECT_TRUE(looks[0].spinner);
        EXPECT_FALSE(looks[0].retry);
        EXPECT_EQ(looks[0].time, text("usage.fetching"));
        EXPECT_FALSE(looks[1].spinner);
        EXPECT_EQ(looks[1].retry, c.retry_after);
        const QString time_key = QString::fromLatin1(c.time_key);
        // The fetch time text takes the time as a parameter, here the harness clock's reading; the
        // failure text takes none.
        EXPECT_EQ(looks[1].time, time_key == "usage.fetch_time"
                                     ? controller->text(time_key, {{"time", "2026-01-01 08:00:00+08:00"}})
                                     : controller->text(time_key));
        EXPECT_EQ(dialog->usage_value_label->text(),
                  controller->text(QStringLiteral("usage.value"), {{"usage", QString::fromUtf8(c.value)}}));
        EXPECT_GT(harness.service.count("/api/cloudflare-usage/acc-1"), asked_before);
    }
}

TEST_F(SettingsDialogFlowTest, PersonalQuotaCountsDownThenResets) {
    struct Case {
        const char* exceeded_at;
        const char* countdown;  // nullptr: the wait is over and the reset button shows
    };
    // The harness clock reads 2026-01-01 08:00:00+08:00; the wait is ten minutes.
    const Case cases[] = {
        {"2026-01-01T07:52:05+08:00", "02:05"},
        {"2026-01-01T08:52:05+08:00", "01:02:05"},
        {"2026-01-01T07:50:00+08:00", nullptr},
    };
    dialog->menu_list->setCurrentRow(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exceeded_at);
        controller->state.personal_usage_count = 8001;
        controller->state.personal_quota_exceeded_at = QString::fromLatin1(c.exceeded_at);
        dialog->refresh_usage();
        // The wait line and the reset button exclude each other: exactly one of them shows while
        // the quota is exceeded.
        EXPECT_EQ(dialog->personal_reset_wait_label->isHidden(), c.countdown == nullptr);
        EXPECT_EQ(dialog->personal_reset_button->isHidden(), c.countdown != nullptr);
        if (c.countdown) {
            EXPECT_EQ(dialog->personal_reset_wait_label->text(),
                      controller->text(QStringLiteral("quota.personal.reset_wait"),
                                       {{"time", QString::fromLatin1(c.countdown)}}));
        }
    }
    // The wait line counts down with the clock.
    controller->state.personal_quota_exceeded_at = QStringLiteral("2026-01-01T07:52:05+08:00");
    harness.clock.advance(1s);
    dialog->refresh_usage();
    EXPECT_EQ(dialog->personal_reset_wait_label->text(),
              controller->text(QStringLiteral("quota.personal.reset_wait"), {{"time", "02:04"}}));
    // With the second already passed this makes 125 s, the whole 02:05, so the wait ends exactly
    // on its last second.
    harness.clock.advance(124s);
    dialog->refresh_usage();
    ASSERT_FALSE(dialog->personal_reset_button->isHidden());

    dialog->personal_reset_button->click();
    // Checked with no wait in between: the click has to reset the count and save it before it
    // returns.
    EXPECT_EQ(controller->state.personal_usage_count, 0);
    EXPECT_EQ(harness.saved_state().personal_usage_count, 0);
    EXPECT_TRUE(dialog->personal_reset_button->isHidden());
    EXPECT_TRUE(dialog->personal_reset_wait_label->isHidden());
    EXPECT_EQ(dialog->personal_usage_progress_bar->value(), 0);
}

}  // namespace
