// Every text of the window and the dialogs, in English, Simplified Chinese and Persian, with long addresses,
// long country names, each capsule text and the cool-down countdown: rendered, then every shown label is
// checked for text wider (or, wrapped, taller) than its box. MOSSGATE_RENDER_DIR=<folder> also saves the
// renders as PNG files, to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStyle>
#include <QTest>
#include <QTextDocument>
#include <chrono>
#include <memory>

#include "mossgate/controller.h"
#include "mossgate/time_utils.h"
#include "mossgate/ui/main_window.h"
#include "mossgate/ui/settings_dialog.h"
#include "mossgate/ui/update_dialog.h"
#include "mossgate/ui/widgets/fitted_label.h"
#include "support/controller_harness.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

const char* const LANGUAGES[] = {"en", "zh-CN", "fa"};

// Lines as the speed-test tool may print them: an 80-character word (a hash, a file name) in Latin, Persian
// and Chinese script, and a line of such words, longer than the page holds.
QStringList long_tool_lines() {
    const QString latin = QStringLiteral("0123456789abcdef").repeated(5);
    return {latin, QString::fromUtf8("آزمایشسرعت").repeated(8),
            QString::fromUtf8("延迟节点地址文件").repeated(10),
            QStringList(20, latin).join(QLatin1Char(' '))};
}

// Nodes whose addresses and countries are as long as real ones get: host names, an IPv6 address, the
// longest names of the country table and a country the table does not know.
nlohmann::ordered_json long_text_nodes() {
    struct Node {
        const char* host;
        const char* country;
        const char* name;
    };
    const Node nodes[] = {
        {"hk1.example.net", "AE", "United Arab Emirates"},
        {"jp1.example.net", "GB", "United Kingdom"},
        {"[2001:db8:85a3::8a2e:370:7334]", "US", "United States"},
        {"sg-premium-01.node.example.com", "KR", "South Korea"},
        {"203.0.113.254", "ZZ", "Saint Vincent and the Grenadines"},
        {"de.example.net", "PH", "Philippines"},
    };
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    int n = 0;
    for (const Node& node : nodes) {
        ++n;
        items.push_back({{"config", "vless://1111111" + std::to_string(n) + "-2222-4333-8444-555555555555@" +
                                        node.host + ":443?type=ws&host=n.example&path=%2Fws"},
                         {"country_code", node.country},
                         {"country_name", node.name},
                         {"server_ip", "198.51.100." + std::to_string(n)}});
    }
    return items;
}

// Where the label draws its text: the text's size aligned in the label's contents.
QRect text_rect(const QLabel& label, QSize text_size) {
    return QStyle::alignedRect(label.layoutDirection(), label.alignment(), text_size, label.contentsRect());
}

// What is wrong with how `label` shows its text, or an empty text when it is whole.
QString label_fault(const QLabel& label, const QWidget& root) {
    const QString text = label.text();
    if (text.isEmpty() || !label.pixmap().isNull()) return {};
    QSize needed;
    if (label.wordWrap()) {
        const int height = label.heightForWidth(label.width());
        if (height > label.height() + 1)
            return QStringLiteral("wraps to %1 px in %2 px").arg(height).arg(label.height());
        // A word wider than the label (a long path) runs past its edge.
        if (!Qt::mightBeRichText(text) || label.textFormat() == Qt::PlainText) {
            const int room = label.contentsRect().width();
            const int width = QFontMetrics(label.font())
                                  .boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, text)
                                  .width();
            if (width > room + 1) return QStringLiteral("a word needs %1 px, has %2 px").arg(width).arg(room);
        }
        needed = label.contentsRect().size();
    } else {
        // A fitted label draws in a font of its own, which may be smaller than the style sheet's.
        const auto* fitted = qobject_cast<const FittedLabel*>(&label);
        const QFontMetrics metrics(fitted != nullptr ? fitted->shown_font() : label.font());
        const QSize size =
            metrics.boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignLeft | Qt::AlignTop, text).size();
        int width = 0;
        for (const QString& line : text.split(QLatin1Char('\n')))
            width = std::max(width, metrics.horizontalAdvance(line));
        if (width > label.contentsRect().width() + 1)
            return QStringLiteral("needs %1 px, has %2 px").arg(width).arg(label.contentsRect().width());
        // Lines beyond the label's height are cut (one line is as tall as the label allows).
        if (text.contains(QLatin1Char('\n')) && size.height() > label.contentsRect().height() + 1)
            return QStringLiteral("needs %1 px high, has %2 px")
                .arg(size.height())
                .arg(label.contentsRect().height());
        needed = QSize(width, size.height());
    }
    // Each box around the label must show the whole text too.
    const QRect drawn = text_rect(label, needed);
    for (const QWidget* box = label.parentWidget(); box != nullptr; box = box->parentWidget()) {
        const QRect inside(label.mapTo(box, drawn.topLeft()), drawn.size());
        if (!box->rect().adjusted(-1, -1, 1, 1).contains(inside))
            return QStringLiteral("drawn at %1,%2 %3x%4 outside its parent %5")
                .arg(inside.x())
                .arg(inside.y())
                .arg(inside.width())
                .arg(inside.height())
                .arg(box->metaObject()->className());
        if (box == &root) break;
    }
    return {};
}

// Buttons and check boxes: the text needs the button's own size hint.
QString button_fault(const QAbstractButton& button) {
    if (button.text().isEmpty()) return {};
    const QSize hint = button.sizeHint();
    if (hint.width() > button.width() + 1)
        return QStringLiteral("needs %1 px, has %2 px").arg(hint.width()).arg(button.width());
    return {};
}

// A label that shows less than its whole text, or shows it smaller, has the whole text as tool tip.
QString tool_tip_fault(const QLabel& label, const QString& whole, bool shortened) {
    const QString tip = widget_test::shown_tool_tip(label);
    const QString reads = tip.isEmpty() ? QString() : widget_test::tool_tip_reads(tip);
    if (shortened && reads != whole) return QStringLiteral("tool tip \"%1\"").arg(reads);
    if (!shortened && !reads.isEmpty()) return QStringLiteral("a tool tip for a whole text");
    return {};
}

QString tool_tip_fault(FittedLabel& label) {
    return tool_tip_fault(label, label.full_text(),
                          label.text() != label.full_text() || QFontInfo(label.shown_font()).pixelSize() <
                                                                   QFontInfo(label.font()).pixelSize());
}

// A paragraph's own line breaks take nothing away from its text; an ellipsis does.
QString tool_tip_fault(ElidedParagraph& paragraph) {
    static const QRegularExpression blanks(QStringLiteral("\\s"));
    const bool shortened =
        QString(paragraph.text()).remove(blanks) != QString(paragraph.full_text()).remove(blanks);
    return tool_tip_fault(paragraph, paragraph.full_text(), shortened);
}

// Every shown text of `root` that is cut, one line each.
QStringList cut_texts(QWidget& root) {
    QStringList faults;
    for (QLabel* label : root.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&root)) continue;
        QString fault = label_fault(*label, root);
        if (auto* fitted = qobject_cast<FittedLabel*>(label); fitted && fault.isEmpty())
            fault = tool_tip_fault(*fitted);
        if (auto* paragraph = qobject_cast<ElidedParagraph*>(label); paragraph && fault.isEmpty())
            fault = tool_tip_fault(*paragraph);
        if (!fault.isEmpty()) faults << QStringLiteral("label \"%1\": %2").arg(label->text(), fault);
    }
    for (QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&root)) continue;
        const QString fault = button_fault(*button);
        if (!fault.isEmpty()) faults << QStringLiteral("button \"%1\": %2").arg(button->text(), fault);
    }
    return faults;
}

// Saves the render when MOSSGATE_RENDER_DIR names a folder.
void save_render(QWidget& widget, const QString& name) {
    const QString folder = qEnvironmentVariable("MOSSGATE_RENDER_DIR");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    widget.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// Lays `widget` out as on screen, renders it and checks its texts.
void check_render(QWidget& widget, const QString& name) {
    SCOPED_TRACE(name.toStdString());
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    save_render(widget, name);
    const QStringList faults = cut_texts(widget);
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
}

class TextsFitTest : public ::testing::Test {
protected:
    void SetUp() override { harness.platform.image_fetch_error = QStringLiteral("offline"); }

    void TearDown() override {
        if (window) {
            FlagIconProvider* provider = &window->flag_provider;
            EXPECT_TRUE(ControllerHarness::wait_until([&] { return provider->is_idle(); }));
        }
        window.reset();
    }

    void build_window() {
        harness.write_vault(long_text_nodes());
        controller = &harness.make_controller();
        ASSERT_TRUE(controller->preload());
        // An ad whose picture did not come: its page shows the title, as long as service titles get.
        controller->ads = {Json::object(
            {{"id", "ad-1"},
             {"title",
              "Mossgate Premium: faster nodes in Tokyo, Singapore and Frankfurt with no daily request limit "
              "for "
              "the whole family, at half the price for the first year, for everyone who joins before the end "
              "of the month, with a free week to try it first"},
             {"cache_file", nullptr},
             {"image_failed", true}})};
        MainWindow::Options options;
        options.tray_available = [] { return false; };
        options.flag_options = widget_test::local_flag_options();
        window = std::make_unique<MainWindow>(*controller, options);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    ControllerHarness harness;
    AppController* controller = nullptr;
    std::unique_ptr<MainWindow> window;
};

TEST_F(TextsFitTest, TheWindowShowsEveryAddressCountryAndCapsuleTextWhole) {
    build_window();
    for (const char* language : LANGUAGES) {
        controller->set_language(QString::fromLatin1(language));
        for (const NodeRecord& node : std::vector<NodeRecord>(controller->nodes)) {
            controller->select_node(node.fingerprint);
            check_render(*window, QStringLiteral("window-%1-%2")
                                      .arg(QString::fromLatin1(language), node.country_code.toLower()));
        }
        for (const char* status : {"syncing", "failed"}) {
            emit controller->sync_status_changed(QString::fromLatin1(status));
            check_render(*window, QStringLiteral("window-%1-%2")
                                      .arg(QString::fromLatin1(language), QString::fromLatin1(status)));
        }
        for (const int seconds : {59, 3725}) {
            controller->state.traffic_rate_limited_until =
                format_cst_timestamp(harness.clock.now() + std::chrono::seconds(seconds));
            window->_tick_traffic_limits();
            check_render(
                *window,
                QStringLiteral("window-%1-cooldown-%2").arg(QString::fromLatin1(language)).arg(seconds));
        }
        controller->state.traffic_rate_limited_until = OptionalText();
        emit controller->sync_status_changed(QStringLiteral("success"));
    }
}

TEST_F(TextsFitTest, TheUpdateDialogKeepsItsSummaryWhileItDownloads) {
    controller = &harness.make_controller();
    // An installer with a long name, so that the ready line holds a long path.
    const QByteArray installer(70000, 'x');
    const QString file = QStringLiteral("/files/Mossgate-Setup-1.4.0-x86_64-with-a-long-release-name.exe");
    ScriptedResponse served;
    served.body = installer;
    served.content_type = "application/octet-stream";
    harness.service.set_response(file.toUtf8(), served);
    ScriptedResponse refused;
    refused.status = 500;
    harness.service.set_response("/files/missing.exe", refused);

    for (const char* language : LANGUAGES) {
        controller->set_language(QString::fromLatin1(language));
        UpdateDialog dialog(*controller);
        UpdateInfo info;
        info.version = QStringLiteral("1.4.0");
        info.release_date = QStringLiteral("2025-06-15");
        info.file_size = installer.size();
        info.checksum =
            QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
        info.changelog = QStringLiteral(
            "Faster start-up\nNew nodes in Singapore and Japan\nFewer reconnects on flaky networks\n"
            "Clearer usage page\nFixes for the tray menu");
        for (const bool required : {false, true}) {
            info.required = required;
            info.download_url =
                harness.service.base_url() + (required ? QStringLiteral("/files/missing.exe") : file);
            const QString name = QStringLiteral("update-%1-%2")
                                     .arg(QString::fromLatin1(language),
                                          required ? QStringLiteral("required") : QStringLiteral("optional"));
            dialog.present(info);
            check_render(dialog, name);
            EXPECT_EQ(dialog.size(), QSize(500, 360));
            dialog._update_progress(21 * 1024 * 1024, 50 * 1024 * 1024);
            check_render(dialog, name + QStringLiteral("-downloading"));
            // Taller by the bar and the status line, never shorter than its 360 px at rest.
            EXPECT_GT(dialog.height(), 360);
            EXPECT_EQ(dialog.width(), 500);
            dialog._update_progress(3 * 1024 * 1024, 0);
            check_render(dialog, name + QStringLiteral("-busy"));

            // The download itself: ready with the installer's path, or failed.
            dialog.present(info);
            dialog._on_action();
            ASSERT_TRUE(ControllerHarness::wait_until([&] { return dialog._download_task.is_done(); }));
            EXPECT_EQ(dialog._download_failed, required);
            check_render(dialog, name + (required ? QStringLiteral("-failed") : QStringLiteral("-ready")));
        }
        dialog.hide();
    }
}

TEST_F(TextsFitTest, EverySettingsPageShowsItsTextsWhole) {
    controller = &harness.make_controller();
    controller->state.use_local_preferred_ip = true;
    controller->state.account_usage = 123456;
    controller->state.account_usage_fetched_at = QStringLiteral("2026-12-17T15:54:11+08:00");
    controller->state.personal_usage_count = 8500;
    controller->state.personal_usage_day = controller->_current_personal_usage_day();
    SettingsDialog dialog(*controller);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    for (const char* language : LANGUAGES) {
        controller->set_language(QString::fromLatin1(language));
        // Blocked, with the wait before a reset running.
        controller->state.personal_quota_exceeded_at = format_cst_timestamp(harness.clock.now());
        dialog.refresh_usage();
        const QString prefix = QStringLiteral("settings-%1-").arg(QString::fromLatin1(language));
        const char* const pages[] = {"general", "advanced", "about", "tips", "usage"};
        for (int page = 0; page < 5; ++page) {
            dialog.menu_list->setCurrentRow(page);
            check_render(dialog, prefix + QString::fromLatin1(pages[page]));
        }
        // The advanced page while a scan runs, and the usage page while a fetch runs or after it failed.
        dialog.menu_list->setCurrentRow(1);
        dialog._handle_local_preferred_progress(QStringLiteral("开始下载测速"));
        dialog._local_preferred_running = true;
        dialog._refresh_local_preferred_buttons();
        check_render(dialog, prefix + QStringLiteral("advanced-scanning"));
        dialog._local_preferred_running = false;
        dialog._clear_local_preferred_status();
        dialog._refresh_local_preferred_buttons();
        // The tool's own lines, as long as they get.
        const QStringList lines = long_tool_lines();
        for (qsizetype n = 0; n < lines.size(); ++n) {
            dialog._handle_local_preferred_progress(lines[n]);
            check_render(dialog, prefix + QStringLiteral("advanced-long-line-%1").arg(n + 1));
            dialog._clear_local_preferred_status();
        }
        dialog.menu_list->setCurrentRow(4);
        controller->account_usage_fetching = true;
        dialog.refresh_usage();
        check_render(dialog, prefix + QStringLiteral("usage-fetching"));
        controller->account_usage_fetching = false;
        controller->state.account_usage_last_error = QStringLiteral("timed out");
        // The wait is over: the reset button shows.
        controller->state.personal_quota_exceeded_at =
            format_cst_timestamp(harness.clock.now() - std::chrono::minutes(20));
        dialog.refresh_usage();
        check_render(dialog, prefix + QStringLiteral("usage-failed"));
        controller->state.account_usage_last_error = OptionalText();

        // The scan's boxes: the question, the success and an error.
        for (const char* key : {"dialog.local_preferred.vpn_connected",
                                "dialog.local_preferred.success_replaced", "status.tun_conflict"}) {
            std::unique_ptr<QMessageBox> box(dialog._create_message_box(
                QMessageBox::Question, controller->text(QStringLiteral("dialog.local_preferred.title")),
                controller->text(QString::fromLatin1(key))));
            box->addButton(controller->text(QStringLiteral("dialog.local_preferred.continue")),
                           QMessageBox::AcceptRole);
            box->addButton(controller->text(QStringLiteral("dialog.local_preferred.cancel")),
                           QMessageBox::RejectRole);
            box->show();
            check_render(*box, prefix + QStringLiteral("box-") + QString::fromLatin1(key));
        }
    }
    dialog.hide();
}

}  // namespace
