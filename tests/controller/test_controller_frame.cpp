// The controller's frame: what construction leaves, the language and text operations, the state snapshot and
// the country-name table.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QMetaMethod>

#include "mossgate/controller.h"
#include "mossgate/country_names.h"
#include "mossgate/i18n.h"
#include "support/controller_harness.h"
#include "support/signal_recorder.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// Built while the program starts, before a test runs. The snapshot test below writes out the same
// kind of list in full for "connecting".
const QStringList SNAPSHOT_DISCONNECTED = snapshot("disconnected");

}  // namespace

TEST(ControllerFrame, ConstructionReadsTheVaultAndChangesNothingElse) {
    ControllerHarness harness;
    // Written before the controller is made, because construction is what reads the vault; written
    // later, the two nodes would not be seen.
    harness.write_vault(ControllerHarness::node_items(2));
    AppController& controller = harness.make_controller(true);

    EXPECT_EQ(controller.vault.nodes.size(), 2u);
    // The two nodes stay in the vault: construction reads them but does not yet put them in the
    // list the controller offers.
    EXPECT_TRUE(controller.nodes.empty());
    EXPECT_TRUE(controller.ads.empty());
    EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
    EXPECT_EQ(controller.current_language(), "en");
    // Compared with a default-made state as a whole, so this covers fields that the test does not
    // name.
    EXPECT_EQ(controller.state, AppState());
    EXPECT_TRUE(controller.resume_connect);
    EXPECT_FALSE(controller._preloaded);
    EXPECT_EQ(controller._event_loop.load(), nullptr);
    EXPECT_FALSE(controller._ruleset_update_task.exists());
    EXPECT_FALSE(controller._startup_background_task.exists());
    // The per-user folders exist; the state file is not written and no core runs.
    EXPECT_TRUE(QFileInfo(harness.paths.logs_dir).isDir());
    EXPECT_FALSE(harness.state_file_exists());
    EXPECT_FALSE(controller.singbox.is_running());
    EXPECT_TRUE(harness.service.requests().isEmpty());
    // The services see the harness's platform while the controller lives.
    EXPECT_EQ(&platform::platform(), &harness.platform);
}

TEST(ControllerFrame, DeclaresItsThirteenSignalsInOrder) {
    const QMetaObject& meta = AppController::staticMetaObject;
    QStringList signatures;
    // Starting at methodOffset() skips what QObject itself declares. The indexes follow the order
    // of declaration, so a signal moved within the class fails the comparison below even if its
    // signature is unchanged.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == QMetaMethod::Signal)
            signatures << QString::fromLatin1(method.methodSignature());
    }
    // Signatures come in Qt's normalised form, without spaces or parameter names, and a const
    // QString& parameter reads as plain QString.
    EXPECT_EQ(signatures,
              (QStringList{"language_changed()", "nodes_changed()", "ads_changed()", "state_changed()",
                           "connection_changed(QString)", "status_message(QString)",
                           "local_preferred_progress(QString)", "sync_finished()",
                           "sync_status_changed(QString)", "usage_changed()", "traffic_quota_changed()",
                           "personal_quota_alert(QString)", "request_exit()"}));
    // Signals only: the operations are plain calls, none a slot or an invokable.
    EXPECT_EQ(meta.methodCount() - meta.methodOffset(), 13);
}

TEST(ControllerFrame, SnapshotEmitsFiveSignalsWithTheCurrentState) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    SignalRecorder recorder(controller);

    controller._emit_state_snapshot();
    // take() also empties the recorder, so the second snapshot below is compared with five events
    // and not ten.
    EXPECT_EQ(recorder.take(), SNAPSHOT_DISCONNECTED);

    // Setting the field announces nothing by itself: the one connection_changed expected next
    // comes from the snapshot, which reads the state at the moment it is called.
    controller.connection_state = ConnectionState::CONNECTING;
    controller._emit_state_snapshot();
    EXPECT_EQ(recorder.take(), (QStringList{"language_changed", "nodes_changed", "ads_changed",
                                            "state_changed", "connection_changed:connecting"}));
    EXPECT_FALSE(harness.state_file_exists());
}

TEST(ControllerFrame, SetLanguageStoresSavesAndAnnounces) {
    // The rows run in order on one controller, each starting from the language the row before it
    // left; that is what makes the second "de" a repeat.
    const struct {
        const char* language;
        const char* loaded;
    } cases[] = {
        {"fa", "fa"},
        {"zh-CN", "zh-CN"},
        // Stored as given; the catalogue falls back to the default.
        {"de", "en"},
        // The same language again still saves and announces.
        {"de", "en"},
        {"en", "en"},
    };
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    SignalRecorder recorder(controller);
    for (const auto& c : cases) {
        controller.set_language(QString::fromLatin1(c.language));
        // The language is checked in three places: the state in memory, the loaded catalogue and
        // the saved file. For "de" these hold "de", "en" and "de", so the fallback is not written
        // back over the choice.
        EXPECT_EQ(controller.state.language, c.language);
        EXPECT_EQ(controller.current_language(), c.loaded) << c.language;
        EXPECT_EQ(harness.saved_state().language, c.language);
        EXPECT_EQ(recorder.take(), (QStringList{"language_changed", "state_changed"})) << c.language;
    }
}

TEST(ControllerFrame, SetLanguageWithAFailingSaveKeepsTheLanguageButAnnouncesNothing) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    SignalRecorder recorder(controller);
    // Saving fails from here on, which shows the order within set_language: the language is stored
    // and its catalogue loaded before the save, and the signals come only after it. Nothing is
    // rolled back when the save throws.
    harness.make_state_saves_fail();

    EXPECT_THROW(controller.set_language(QStringLiteral("fa")), std::runtime_error);
    EXPECT_EQ(controller.state.language, "fa");
    EXPECT_EQ(controller.current_language(), "fa");
    EXPECT_TRUE(recorder.events().isEmpty());
}

// A language whose catalogue cannot be loaded is never kept: the error reaches the caller, and neither the
// state in memory nor a later save of anything else holds the language, so the next start does not fail on
// it.
TEST(ControllerFrame, SetLanguageWhoseCatalogueCannotBeLoadedKeepsTheLanguageItHad) {
    ControllerHarness harness;
    // The shipped catalogues in the harness's own assets folder, the Persian one cut short.
    const QDir shipped(harness.paths.i18n_dir);
    const QString assets = harness.temp.filePath(QStringLiteral("i18n"));
    ASSERT_TRUE(QDir().mkpath(assets));
    // Every catalogue is copied, so that "fa" is the only one that fails to load and the switch to
    // "zh-CN" below still works.
    for (const QString& name : shipped.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QByteArray content = read_file(shipped.filePath(name));
        // Half a JSON object does not parse. The file is still there, so this is a broken
        // catalogue and not the case of "de" above, which falls back to "en" without an error.
        if (name == QStringLiteral("fa.json")) content.truncate(content.size() / 2);
        ASSERT_NO_FATAL_FAILURE(write_file(QDir(assets).filePath(name), content));
    }
    harness.paths.i18n_dir = assets;
    AppController& controller = harness.make_controller();
    // A language other than the default, so that keeping the old language can be told from falling
    // back to "en".
    controller.set_language(QStringLiteral("zh-CN"));
    SignalRecorder recorder(controller);

    // The catalogue is loaded before the state is touched; with the order reversed, "fa" would
    // stay in the state after the throw.
    EXPECT_THROW(controller.set_language(QStringLiteral("fa")), CatalogError);
    EXPECT_EQ(controller.state.language, "zh-CN");
    EXPECT_EQ(controller.current_language(), "zh-CN");
    EXPECT_TRUE(recorder.events().isEmpty());

    // An unrelated setting whose save also writes the language, so a "fa" left behind in memory
    // would reach the file here.
    controller.set_close_to_tray_enabled(false);
    const AppState saved = harness.saved_state();
    EXPECT_FALSE(saved.close_to_tray_on_close);
    EXPECT_EQ(saved.language, "zh-CN");
}

TEST(ControllerFrame, TextLooksUpTheCurrentCatalogue) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();

    // An unknown key comes back as its own text instead of throwing.
    EXPECT_EQ(controller.text(QStringLiteral("no.such.key")), "no.such.key");
    EXPECT_EQ(controller.text(QStringLiteral("status.connected")),
              controller.i18n.gettext(QStringLiteral("status.connected")));
    // Named values are ignored by a text without placeholders, and fill the ones a text has.
    EXPECT_EQ(controller.text(QStringLiteral("status.connected"), {{"unused", 1}}),
              controller.text(QStringLiteral("status.connected")));
    const QString wait = controller.text(QStringLiteral("quota.daily_exceeded.wait"), {{"time", "09:59"}});
    EXPECT_TRUE(wait.contains("09:59")) << wait.toStdString();
    // A surplus value is harmless but a missing one is not: "other" leaves the placeholder "time"
    // unfilled, and the lookup throws rather than show a half-filled text.
    EXPECT_THROW(controller.text(QStringLiteral("quota.daily_exceeded.wait"), {{"other", 1}}),
                 TextFormatError);

    // Taken before the switch, so the comparison below fails if text() kept answering from the
    // earlier catalogue.
    const QString english = controller.text(QStringLiteral("app.settings"));
    controller.set_language(QStringLiteral("zh-CN"));
    EXPECT_NE(controller.text(QStringLiteral("app.settings")), english);
}

TEST(ControllerFrame, CountryTableHasEveryLanguageInEveryRow) {
    // Ends the test on a wrong size, since the lines below read the first and last rows, which an
    // empty table does not have.
    ASSERT_EQ(COUNTRY_LOCALIZED_NAMES.size(), 27);
    EXPECT_EQ(COUNTRY_LOCALIZED_NAMES.begin()->first, "US");
    EXPECT_EQ((COUNTRY_LOCALIZED_NAMES.end() - 1)->first, "CN");
    for (const auto& [code, names] : COUNTRY_LOCALIZED_NAMES) {
        EXPECT_EQ(code, code.toUpper());
        EXPECT_EQ(code.size(), 2);
        // Compares the order as well as the set: a language missing, added or moved in a row
        // fails. The order is the table's own, as an alphabetical one would put "fa" before
        // "zh-CN".
        EXPECT_EQ(names.keys(), (std::vector<QString>{"en", "zh-CN", "fa"})) << code.toStdString();
        for (const auto& [language, name] : names) {
            EXPECT_FALSE(name.isEmpty()) << code.toStdString() << " " << language.toStdString();
        }
    }
    // The loop would accept names placed under the wrong language, as it only asks that they are
    // not empty; this pins one Persian name to its key.
    EXPECT_EQ(COUNTRY_LOCALIZED_NAMES.value("KR").value("fa"), QStringLiteral("کره جنوبی"));
}
