// The update commands: the server asked, a check that never fails the window, and the installer handed to
// the desktop only from the updates folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <stdexcept>
#include <string>

#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "support/controller_harness.h"
#include "support/log_capture.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace mossgate::testsupport;

// Drives an AppController built by a test harness through its update path, with each test making
// its own harness so no state leaks between them. It picks the server address from the vault's
// snapshot and the sync status, asks that server for a version, and passes an installer on disk to
// the desktop. A failed check ends as an empty result and a log line, while a refused launch ends
// as an exception whose text is compared. The checks only reach the harness's HTTP service because
// its address is first stored as the active base.
TEST(ControllerUpdates, TheServerAsked) {
    const struct {
        const char* active_base;  // nullptr: no such key
        const char* last_known;
        QString expected;
    } cases[] = {
        {nullptr, "", BOOTSTRAP_CURRENT_SERVER},
        {"https://a.example/", "https://b.example", QStringLiteral("https://a.example")},
        {"ftp://a.example", "https://b.example/", QStringLiteral("https://b.example")},
        {"", "not an address", BOOTSTRAP_CURRENT_SERVER},
    };
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    for (const auto& c : cases) {
        // The rows share one controller, so the snapshot is emptied first; otherwise a row without
        // the key would inherit the previous row's address.
        controller.vault.server_snapshot = Json::object();
        if (c.active_base) controller.vault.server_snapshot["active_base"] = c.active_base;
        controller.state.sync_status.last_known_current_server = QString::fromLatin1(c.last_known);
        // A usable active base wins and loses its trailing slash. The ftp address is passed over
        // for the last known server, and when neither is usable the bootstrap server is returned.
        EXPECT_EQ(controller.update_base_url(), c.expected) << (c.active_base ? c.active_base : "(none)");
    }
}

TEST(ControllerUpdates, ACheckNeverFails) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    controller.vault.server_snapshot = {{"active_base", harness.service.base_url().toStdString()}};
    LogCapture logs("mossgate.controller");

    Json published = {{"version", "1.4"},     {"download_url", "https://dl.example/s.exe"},
                      {"changelog", "Fixes"}, {"release_date", "2026-12-01"},
                      {"file_size", 10},      {"checksum", "sha256:ab"},
                      {"required", 0}};
    harness.service.set_version(published);
    const auto newer = run_to_completion(controller.check_for_update());
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->version, QStringLiteral("1.4"));

    // Offering the version already running gives an empty result and logs nothing, so having no
    // update is not treated as a failure.
    published["version"] = APP_VERSION.toStdString();
    harness.service.set_version(published);
    EXPECT_FALSE(run_to_completion(controller.check_for_update()));
    EXPECT_TRUE(logs.records().empty());

    // The 502 gives the same empty result as having no update; only the warning tells the two
    // apart.
    harness.service.set_response("/api/version", json_response(502, {{"detail", "bad gateway"}}));
    EXPECT_FALSE(run_to_completion(controller.check_for_update()));
    const std::vector<std::string> warnings = logs.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Update check failed: [502] bad gateway");
}

TEST(ControllerUpdates, TheInstallerIsHandedToTheDesktopFromTheUpdatesFolderOnly) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    const QString updates = controller.update_service.download_dir;
    ASSERT_TRUE(QDir().mkpath(updates));
    const QString installer = updates + QStringLiteral("/Mossgate-Setup-1.4.exe");
    write_file(installer, "installer");
    // This file really exists, so its refusal must come from its location.
    const QString outside = harness.paths.runtime_root + QStringLiteral("/elsewhere.exe");
    write_file(outside, "not ours");

    controller.launch_update_installer(installer);
    ASSERT_EQ(harness.platform.opened_files.size(), 1u);
    EXPECT_EQ(harness.platform.opened_files[0].path, installer);
    EXPECT_EQ(harness.platform.opened_files[0].folder, updates);
    // Nothing was started as a process.
    EXPECT_TRUE(harness.platform.started_children.empty());

    const struct {
        const char* name;
        // The path with ".." begins with the folder's own text, so a plain prefix comparison would
        // accept it.
        QString path;
        const char* message;
    } refused[] = {
        {"outside the updates folder", outside, "Installer is not a file in the updates folder: "},
        {"a way out of the folder", updates + QStringLiteral("/../elsewhere.exe"),
         "Installer is not a file in the updates folder: "},
        {"the folder itself", updates, "Installer is not a file in the updates folder: "},
        {"gone", updates + QStringLiteral("/missing.exe"), "Installer not found: "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            controller.launch_update_installer(c.path);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            // The message ends with the path exactly as the caller passed it, not a resolved form.
            EXPECT_EQ(std::string(error.what()), c.message + c.path.toStdString());
        }
    }
    // Still the one file from the accepted launch: refusals happen before the desktop is asked.
    EXPECT_EQ(harness.platform.opened_files.size(), 1u);

    // The same installer was accepted above, so this exception comes from the desktop failing to
    // open it.
    harness.platform.open_file_succeeds = false;
    EXPECT_THROW(controller.launch_update_installer(installer), std::runtime_error);
}
