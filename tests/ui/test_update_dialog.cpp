// The update dialog against a real controller and the local API service: what each presentation shows, the
// download with its progress and verification, the failure road, and how a required update is left.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "mossgate/constants.h"
#include "mossgate/ui/update_dialog.h"
#include "support/controller_harness.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

const QByteArray INSTALLER_PATH = "/files/Mossgate-Setup-1.4.exe";

QByteArray installer_bytes() {
    QByteArray bytes;
    for (int i = 0; i < 300000; ++i) bytes.append(static_cast<char>('a' + i % 26));
    return bytes;
}

class UpdateDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        controller = &harness.make_controller();
        dialog = std::make_unique<UpdateDialog>(*controller);
    }

    void TearDown() override {
        // A download still running must end before the controller goes.
        if (dialog->_download_task.exists()) {
            dialog->_download_task.cancel();
            EXPECT_TRUE(ControllerHarness::wait_until([&] { return dialog->_download_task.is_done(); }));
        }
        dialog.reset();
    }

    UpdateInfo info(bool required = false) const {
        UpdateInfo value;
        value.version = QStringLiteral("1.4");
        value.download_url = harness.service.base_url() + QString::fromLatin1(INSTALLER_PATH);
        value.changelog = QStringLiteral("Faster start-up");
        value.release_date = QStringLiteral("2026-12-01");
        value.file_size = installer_bytes().size();
        value.checksum = QString::fromLatin1(
            QCryptographicHash::hash(installer_bytes(), QCryptographicHash::Sha256).toHex());
        value.required = required;
        return value;
    }

    void serve_installer(ScriptedResponse response = {}) {
        response.body = installer_bytes();
        response.content_type = "application/octet-stream";
        if (response.piece_bytes == 0) response.piece_bytes = 65536;
        harness.service.set_response(INSTALLER_PATH, response);
    }

    QString text(const char* key) const { return controller->text(QString::fromLatin1(key)); }

    QStringList updates_folder_files() const {
        return QDir(controller->update_service.download_dir).entryList(QDir::Files);
    }

    ControllerHarness harness;
    AppController* controller = nullptr;
    std::unique_ptr<UpdateDialog> dialog;
};

TEST_F(UpdateDialogTest, PresentationsOfOptionalAndRequiredUpdates) {
    const struct {
        bool required;
        const char* secondary;
        const char* first_line;
        bool close_button;
    } cases[] = {
        {false, "update.button.later", "update.optional", true},
        {true, "update.button.exit", "update.required", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.required ? "required" : "optional");
        UpdateInfo offered = info(c.required);
        offered.changelog.clear();
        offered.release_date.clear();
        dialog->present(offered);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(dialog->isModal());
        EXPECT_EQ(dialog->size(), QSize(500, 360));
        EXPECT_EQ(dialog->windowTitle(), text("update.title"));
        EXPECT_EQ(dialog->secondary_button->text(), text(c.secondary));
        EXPECT_EQ(dialog->action_button->text(), text("update.button.update"));
        EXPECT_EQ(dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint), c.close_button);
        EXPECT_EQ(dialog->changelog_label->text(), text("update.empty_changelog"));
        EXPECT_FALSE(dialog->progress_bar->isVisible());
        const QString summary = dialog->summary_label->text();
        EXPECT_TRUE(summary.startsWith(QStringLiteral("<div style=\"line-height:1.8;\"><div><b>") +
                                       text(c.first_line) + QStringLiteral("</b></div><div>")));
        EXPECT_TRUE(summary.contains(controller->text(QStringLiteral("update.release_date"),
                                                      {{QStringLiteral("date"), QStringLiteral("-")}})));
        EXPECT_TRUE(summary.contains(controller->text(
            QStringLiteral("update.file_size"), {{QStringLiteral("size"), QStringLiteral("293.0 KB")}})));
    }
}

TEST_F(UpdateDialogTest, WindowIconComesFromTheParentOnly) {
    QWidget parent;
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::red);
    parent.setWindowIcon(QIcon(pixmap));
    UpdateDialog with_parent(*controller, &parent);
    EXPECT_FALSE(with_parent.windowIcon().isNull());
    EXPECT_EQ(with_parent.windowIcon().cacheKey(), parent.windowIcon().cacheKey());
}

TEST(UpdateDialogSizes, FormatSize) {
    const struct {
        qint64 value;
        const char* expected;
    } cases[] = {
        {0, "-"},
        {-5, "-"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {2304, "2.2 KB"},  // 2.25: the half goes to the even digit
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {50LL * 1024 * 1024, "50.0 MB"},
        {5LL * 1024 * 1024 * 1024 * 1024, "5120.0 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateDialog::_format_size(c.value), QString::fromLatin1(c.expected)) << c.value;
    }
}

TEST_F(UpdateDialogTest, ProgressPercentIsTruncatedAndClamped) {
    dialog->present(info());
    const struct {
        qint64 downloaded;
        qint64 total;
        int maximum;
        int value;
        const char* total_text;
        int percent;
    } cases[] = {
        {1, 3, 100, 33, "3 B", 33},
        {2, 3, 100, 66, "3 B", 66},
        {5, 3, 100, 100, "3 B", 100},
        {7, 0, 0, 0, "?", 0},
    };
    for (const auto& c : cases) {
        dialog->_update_progress(c.downloaded, c.total);
        EXPECT_TRUE(dialog->progress_bar->isVisible());
        EXPECT_EQ(dialog->progress_bar->maximum(), c.maximum);
        if (c.maximum > 0) EXPECT_EQ(dialog->progress_bar->value(), c.value);
        EXPECT_EQ(dialog->progress_label->text(),
                  controller->text(QStringLiteral("update.status.downloading"),
                                   {{QStringLiteral("downloaded"), UpdateDialog::_format_size(c.downloaded)},
                                    {QStringLiteral("total"), QString::fromLatin1(c.total_text)},
                                    {QStringLiteral("percent"), c.percent}}));
    }
}

TEST_F(UpdateDialogTest, DownloadReachesAVerifiedInstallerThatIsHandedToTheDesktop) {
    serve_installer();
    QList<int> values;
    QObject::connect(dialog->progress_bar, &QProgressBar::valueChanged,
                     [&](int value) { values.append(value); });
    QSignalSpy exits(controller, &AppController::request_exit);
    dialog->present(info());

    QTest::mouseClick(dialog->action_button, Qt::LeftButton);
    EXPECT_FALSE(dialog->action_button->isEnabled());
    EXPECT_FALSE(dialog->secondary_button->isEnabled());
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return dialog->downloaded_path.has_value(); }));

    // Several chunks, each moving the bar forward, the last one to 100.
    ASSERT_GE(values.size(), 3);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_GT(values[1], 0);
    EXPECT_LT(values[1], 100);
    EXPECT_EQ(dialog->progress_bar->value(), 100);
    EXPECT_TRUE(dialog->progress_bar->isVisible());

    const QString path = *dialog->downloaded_path;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), installer_bytes());
    EXPECT_EQ(dialog->progress_label->text(),
              controller->text(QStringLiteral("update.status.ready"), {{QStringLiteral("path"), path}}));
    EXPECT_EQ(dialog->action_button->text(), text("update.button.install"));
    EXPECT_TRUE(dialog->action_button->isEnabled());
    EXPECT_TRUE(dialog->secondary_button->isEnabled());
    EXPECT_TRUE(ControllerHarness::wait_until([&] { return dialog->_download_task.is_done(); }));
    EXPECT_FALSE(dialog->_download_task.exists());

    QTest::mouseClick(dialog->action_button, Qt::LeftButton);
    ASSERT_EQ(harness.platform.opened_files.size(), 1u);
    EXPECT_EQ(harness.platform.opened_files[0].path, path);
    EXPECT_EQ(exits.count(), 1);
}

TEST_F(UpdateDialogTest, AFailedInstallerHandOverKeepsTheProgramRunning) {
    serve_installer();
    harness.platform.open_file_succeeds = false;
    QSignalSpy exits(controller, &AppController::request_exit);
    dialog->present(info());
    QTest::mouseClick(dialog->action_button, Qt::LeftButton);
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return dialog->downloaded_path.has_value(); }));

    QTest::mouseClick(dialog->action_button, Qt::LeftButton);
    EXPECT_EQ(exits.count(), 0);
    EXPECT_EQ(dialog->action_button->text(), text("update.button.install"));
    harness.platform.open_file_succeeds = true;
    QTest::mouseClick(dialog->action_button, Qt::LeftButton);
    EXPECT_EQ(exits.count(), 1);
}

TEST_F(UpdateDialogTest, FailedDownloadsOfferTheWebSiteAndLeaveNoInstaller) {
    const struct {
        const char* name;
        bool wrong_checksum;
        int status;
        QString tooltip;
    } cases[] = {
        {"wrong checksum", true, 200, QStringLiteral("Checksum verification failed")},
        {"server error", false, 500, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResponse response;
        response.status = c.status;
        serve_installer(response);
        UpdateInfo offered = info(true);
        if (c.wrong_checksum) offered.checksum = QString(64, QLatin1Char('0'));
        QSignalSpy exits(controller, &AppController::request_exit);
        harness.platform.opened_urls.clear();
        dialog->present(offered);
        QTest::mouseClick(dialog->action_button, Qt::LeftButton);
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return dialog->_download_failed; }));

        EXPECT_FALSE(dialog->downloaded_path);
        EXPECT_TRUE(updates_folder_files().isEmpty()) << updates_folder_files().join(", ").toStdString();
        EXPECT_FALSE(dialog->progress_bar->isVisible());
        EXPECT_EQ(dialog->progress_label->text(), text("update.status.failed"));
        if (!c.tooltip.isEmpty())
            EXPECT_EQ(dialog->progress_label->toolTip(), c.tooltip);
        else
            EXPECT_FALSE(dialog->progress_label->toolTip().isEmpty());
        EXPECT_EQ(dialog->action_button->text(), text("update.button.website"));
        EXPECT_EQ(dialog->secondary_button->text(), text("update.button.done"));
        EXPECT_TRUE(dialog->action_button->isEnabled());

        // Every press opens the site again; the state stays failed.
        QTest::mouseClick(dialog->action_button, Qt::LeftButton);
        QTest::mouseClick(dialog->action_button, Qt::LeftButton);
        ASSERT_EQ(harness.platform.opened_urls.size(), 2u);
        EXPECT_EQ(harness.platform.opened_urls[0], QUrl(OFFICIAL_WEBSITE_URL));
        EXPECT_EQ(exits.count(), 0);

        // A new presentation is ready to download again.
        dialog->present(offered);
        EXPECT_FALSE(dialog->_download_failed);
        EXPECT_EQ(dialog->action_button->text(), text("update.button.update"));
        EXPECT_TRUE(dialog->progress_label->text().isEmpty());
        EXPECT_TRUE(dialog->progress_label->toolTip().isEmpty());
    }
}

TEST_F(UpdateDialogTest, ServiceTextIsNeverReadAsMarkup) {
    UpdateInfo offered = info();
    offered.version = QStringLiteral("<b>1.4</b>");
    offered.release_date = QStringLiteral("<a href=\"https://x.example\">today</a>");
    offered.changelog = QStringLiteral("<h1>Big</h1> & <img src=\"x\">");
    dialog->present(offered);

    const QString summary = dialog->summary_label->text();
    EXPECT_TRUE(summary.contains(QStringLiteral("&lt;b&gt;1.4&lt;/b&gt;")));
    EXPECT_TRUE(
        summary.contains(QStringLiteral("&lt;a href=&quot;https://x.example&quot;&gt;today&lt;/a&gt;")));
    EXPECT_FALSE(summary.contains(QStringLiteral("<a href")));
    EXPECT_EQ(dialog->changelog_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog->changelog_label->text(), offered.changelog);
    EXPECT_EQ(dialog->progress_label->textFormat(), Qt::PlainText);
}

TEST_F(UpdateDialogTest, ASecondPressDuringADownloadStartsNoSecondOne) {
    ScriptedResponse response;
    response.hold = true;
    serve_installer(response);
    dialog->present(info());
    QTest::mouseClick(dialog->action_button, Qt::LeftButton);
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return harness.service.count(INSTALLER_PATH) == 1; }));

    // A later check presents the version again, which enables the button; the press still does nothing.
    dialog->present(info());
    EXPECT_TRUE(dialog->action_button->isEnabled());
    const KeptTask first = dialog->_download_task;
    QTest::mouseClick(dialog->action_button, Qt::LeftButton);
    QTest::mouseClick(dialog->action_button, Qt::LeftButton);
    QCoreApplication::processEvents();
    // The download under way is still the only one.
    EXPECT_EQ(dialog->_download_task.token().notifier(), first.token().notifier());
    EXPECT_EQ(harness.service.count(INSTALLER_PATH), 1);
    EXPECT_FALSE(dialog->_download_task.is_done());

    // Closing an optional update cancels the download; the hidden dialog is back to ready.
    dialog->close();
    EXPECT_FALSE(dialog->isVisible());
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return !dialog->_download_task.exists(); }));
    EXPECT_EQ(dialog->progress_bar->value(), 0);
    EXPECT_TRUE(dialog->progress_label->text().isEmpty());
    EXPECT_TRUE(dialog->action_button->isEnabled());
    EXPECT_TRUE(dialog->secondary_button->isEnabled());
    EXPECT_FALSE(dialog->downloaded_path);
    EXPECT_FALSE(dialog->_download_failed);
    EXPECT_TRUE(updates_folder_files().isEmpty());
}

TEST_F(UpdateDialogTest, ARequiredUpdateIsLeftOnlyByExiting) {
    ScriptedResponse response;
    response.hold = true;
    serve_installer(response);
    QSignalSpy exits(controller, &AppController::request_exit);
    dialog->present(info(true));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));

    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(exits.count(), 0);

    // While it downloads, the exit stays available and the download is not cancelled by the close.
    QTest::mouseClick(dialog->action_button, Qt::LeftButton);
    EXPECT_TRUE(dialog->secondary_button->isEnabled());
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(exits.count(), 0);

    dialog->close();
    EXPECT_EQ(exits.count(), 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialog->_download_task.token().is_cancelled());
    EXPECT_FALSE(dialog->_download_task.is_done());

    // The exit button asks once itself and once through the close it sends.
    dialog->present(info(true));
    QTest::mouseClick(dialog->secondary_button, Qt::LeftButton);
    EXPECT_EQ(exits.count(), 3);
}

TEST_F(UpdateDialogTest, EscapeClosesAnOptionalUpdate) {
    QSignalSpy exits(controller, &AppController::request_exit);
    dialog->present(info());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(exits.count(), 0);
}

TEST_F(UpdateDialogTest, APressBeforeAnyPresentationDoesNothing) {
    dialog->_on_action();
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialog->_download_task.exists());
    EXPECT_EQ(harness.service.count(INSTALLER_PATH), 0);
}

// Every language draws the sheet's colours: the dialog's ground, the primary button's blue and, while a
// download runs, the bar's fill. MOSSGATE_RENDER_DIR keeps the pictures for a look.
TEST_F(UpdateDialogTest, RendersItsStyleInEveryLanguage) {
    const QString keep = qEnvironmentVariable("MOSSGATE_RENDER_DIR");
    for (const char* language : {"en", "zh-CN", "fa"}) {
        controller->set_language(QString::fromLatin1(language));
        for (const bool required : {false, true}) {
            SCOPED_TRACE(std::string(language) + (required ? " required" : " optional"));
            dialog->present(info(required));
            dialog->_update_progress(info().file_size / 2, info().file_size);
            const QImage image = widget_test::render(*dialog);
            if (!keep.isEmpty()) {
                image.save(QStringLiteral("%1/update-%2-%3.png")
                               .arg(keep, QString::fromLatin1(language),
                                    required ? QStringLiteral("required") : QStringLiteral("optional")));
            }
            EXPECT_TRUE(widget_test::near(widget_test::pixel(image, 4, 4), QColor("#f7f8fa"), 3));
            const QRect button = dialog->action_button->geometry();
            EXPECT_TRUE(widget_test::any_near(image, button.adjusted(4, 4, -4, -4), QColor("#3b82f6"), 30));
            const QRect bar = dialog->progress_bar->geometry();
            EXPECT_TRUE(widget_test::any_near(image, bar.adjusted(2, 2, -bar.width() / 2, -2),
                                              QColor("#4a94ff"), 40));
            EXPECT_GT(widget_test::dark_pixels(image, dialog->summary_label->geometry(), 140), 100);
        }
    }
}

}  // namespace
