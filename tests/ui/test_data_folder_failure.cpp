// A data file the start-up cannot write ends it with a message box that names the runtime folder, the path
// and the system's reason in the system's language, instead of an abort; the files on disk stay as they were.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <optional>

#include "mossgate/constants.h"
#include "mossgate/files.h"
#include "mossgate/logging_utils.h"
#include "mossgate/paths.h"
#include "mossgate/ui/data_folder_failure.h"
#include "mossgate/ui/exit_route.h"
#include "mossgate/ui/gui_main.h"
#include "support/controller_harness.h"
#include "support/scratch_mount.h"
#include "support/temp_app_paths.h"
#include "support/test_files.h"

using namespace mossgate;
using testsupport::ControllerHarness;
using testsupport::read_file;

namespace {

// Keeps what the first message box shows and closes it with its OK button.
class BoxCloser {
public:
    BoxCloser() {
        QObject::connect(&poll_, &QTimer::timeout, [this] { look(); });
        poll_.start(5);
    }

    QString title;
    QString text;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    QString ok_text;
    int boxes = 0;

private:
    void look() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box == last_) return;
        last_ = box;
        ++boxes;
        title = box->windowTitle();
        text = box->text();
        direction = box->layoutDirection();
        icon = box->icon();
        format = box->textFormat();
        ok_text = box->button(QMessageBox::Ok)->text();
        const QString keep = qEnvironmentVariable("MOSSGATE_RENDER_DIR");
        static int rendered = 0;
        if (!keep.isEmpty())
            box->grab().save(QStringLiteral("%1/data-folder-box-%2.png").arg(keep).arg(++rendered));
        box->button(QMessageBox::Ok)->click();
    }

    QTimer poll_;
    QPointer<QMessageBox> last_;
};

TEST(DataFolderFailure, APreloadThatCannotSaveShowsWhyInTheSystemsLanguage) {
    const struct {
        const char* locale;
        const char* text;  // %1 the runtime folder, %2 the state file
        Qt::LayoutDirection direction;
        bool english_ok;  // Qt's own button text in English, as the message is
    } cases[] = {
        {"en_US", "Mossgate cannot write to its data folder %1.\n%2: Is a directory", Qt::LeftToRight, true},
        {"zh_CN", "Mossgate 无法写入其数据文件夹 %1。\n%2：Is a directory", Qt::LeftToRight, false},
        {"fa_IR",
         "برنامهٔ Mossgate نمی‌تواند در پوشهٔ داده‌های خود "
         "\u2066%1\u2069 "
         "بنویسد.\n"
         "\u2066%2: Is a directory\u2069",
         Qt::RightToLeft, false},
        // Last: the English texts it goes back to stay for the tests after this one.
        {"de_DE", "Mossgate cannot write to its data folder %1.\n%2: Is a directory", Qt::LeftToRight, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        ControllerHarness harness;
        harness.platform.user_interface_languages_value = {QString::fromLatin1(c.locale)};
        // Nodes in the vault make the preload save the state, and a folder stands in its place.
        harness.write_vault(ControllerHarness::node_items(2));
        ASSERT_TRUE(QDir().mkpath(harness.paths.state_file));
        const QByteArray vault = read_file(harness.paths.vault_file);
        const QByteArray key = read_file(harness.paths.key_file);
        AppController& controller = harness.make_controller();

        BoxCloser closer;
        const std::optional<bool> preloaded = preload_or_report(controller);

        EXPECT_EQ(preloaded, std::nullopt);
        EXPECT_EQ(closer.boxes, 1);
        EXPECT_EQ(closer.title, "Mossgate");
        EXPECT_EQ(closer.text.toStdString(), QString::fromUtf8(c.text)
                                                 .arg(harness.paths.runtime_root, harness.paths.state_file)
                                                 .toStdString());
        EXPECT_EQ(closer.direction, c.direction);
        EXPECT_EQ(closer.icon, QMessageBox::Critical);
        EXPECT_EQ(closer.format, Qt::PlainText);
        EXPECT_EQ(closer.ok_text == QStringLiteral("OK"), c.english_ok) << closer.ok_text.toStdString();
        EXPECT_FALSE(closer.ok_text.isEmpty());
        EXPECT_EQ(read_file(harness.paths.vault_file), vault);
        EXPECT_EQ(read_file(harness.paths.key_file), key);
        EXPECT_TRUE(QFileInfo(harness.paths.state_file).isDir());
        EXPECT_FALSE(QFileInfo::exists(harness.paths.state_file + QStringLiteral(".tmp")));
    }
}

// On a full disk the per-user copy of the core files fails first: the same box, with the system's reason.
TEST(DataFolderFailure, AFullDiskShowsWhyInsteadOfAnAbort) {
    ControllerHarness harness;
    harness.platform.user_interface_languages_value = {QStringLiteral("en_US")};
    ASSERT_TRUE(QDir().mkpath(harness.paths.runtime_core_dir));
    // Smaller than the stand-in core. Tests run as root, whom file modes do not stop.
    testsupport::ScratchMount disk(harness.paths.runtime_core_dir, 64);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a file system here";
    AppController& controller = harness.make_controller();

    BoxCloser closer;
    EXPECT_EQ(preload_or_report(controller), std::nullopt);

    EXPECT_EQ(closer.boxes, 1);
    // The copy reports a short write in its own words (libstdc++ says "Input/output error").
    const QString expected = QStringLiteral("Mossgate cannot write to its data folder %1.\n%2: ")
                                 .arg(harness.paths.runtime_root,
                                      join_path(harness.paths.runtime_core_dir, SINGBOX_EXECUTABLE_NAME));
    EXPECT_TRUE(closer.text.startsWith(expected) && closer.text.size() > expected.size())
        << closer.text.toStdString();
}

// A request to end the program (SIGTERM, a logout) closes the box, or keeps it from showing when it came
// first; the start-up then ends with 1 all the same.
TEST(DataFolderFailure, ARequestToEndClosesTheBox) {
    for (const bool requested_first : {false, true}) {
        SCOPED_TRACE(requested_first ? "requested during the preload" : "requested while the box shows");
        ControllerHarness harness;
        harness.write_vault(ControllerHarness::node_items(2));
        ASSERT_TRUE(QDir().mkpath(harness.paths.state_file));
        AppController& controller = harness.make_controller();
        const CancelToken ended;
        if (requested_first) ended.cancel();
        int boxes = 0;
        bool stayed_open = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            ++boxes;
            poll.stop();
            ended.cancel();  // nobody presses a button
            // Closed by the request itself; otherwise the test closes it so as not to hang.
            stayed_open = QApplication::activeModalWidget() == box;
            if (stayed_open) box->button(QMessageBox::Ok)->click();
        });
        poll.start(5);

        EXPECT_EQ(preload_or_report(controller, ended), std::nullopt);
        EXPECT_EQ(boxes, requested_first ? 0 : 1);
        EXPECT_FALSE(stayed_open);
    }
}

// A read-only home: logging cannot be configured, and the message still shows in a box where a display can be
// opened (the offscreen platform is one), not only on standard error.
TEST(DataFolderFailure, LoggingThatCannotBeConfiguredShowsTheMessageInABox) {
    ControllerHarness harness;
    harness.platform.user_interface_languages_value = {QStringLiteral("en_US")};
    const QString home = harness.temp.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    testsupport::ScratchMount disk(home, 64);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a file system here";
    ASSERT_TRUE(disk.make_read_only());
    AppPaths paths = testsupport::temp_app_paths(home);
    paths.i18n_dir = harness.paths.i18n_dir;
    std::optional<FileWriteError> failure;
    try {
        configure_logging(paths);
    } catch (const FileWriteError& error) {
        failure = error;
    }
    ASSERT_TRUE(failure.has_value());

    ExitRoute exits;
    BoxCloser closer;
    char name[] = "mossgate";
    char* argv[] = {name, nullptr};
    int argc = 1;
    EXPECT_EQ(report_data_folder_failure_before_start(paths, *failure, argc, argv, exits), 1);

    EXPECT_EQ(closer.boxes, 1);
    EXPECT_EQ(closer.text.toStdString(),
              QStringLiteral("Mossgate cannot write to its data folder %1.\n%2: Read-only file system")
                  .arg(paths.runtime_root, failure->path())
                  .toStdString());
    EXPECT_EQ(closer.icon, QMessageBox::Critical);
}

TEST(DataFolderFailure, WithoutReadableCataloguesTheTextIsEnglish) {
    ControllerHarness harness;
    harness.platform.user_interface_languages_value = {QStringLiteral("fa_IR")};
    AppPaths paths = harness.paths;
    paths.i18n_dir = harness.temp.filePath(QStringLiteral("no-catalogues"));
    const FileWriteError error(QStringLiteral("Cannot write"), QStringLiteral("/r/state.json.tmp"),
                               QStringLiteral("No space left on device"));
    EXPECT_EQ(data_folder_failure_text(paths, error).toStdString(),
              "Mossgate cannot write to its data folder " + paths.runtime_root.toStdString() +
                  ".\n/r/state.json.tmp: No space left on device");
}

}  // namespace
