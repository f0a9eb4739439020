// Text from outside (a node link, the user, the service, the speed-test tool) shows as the characters it is:
// markup neither renders nor loads a local file, nor takes an ad page's clicks.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <functional>
#include <memory>

#include "mossgate/controller.h"
#include "mossgate/ui/main_window.h"
#include "mossgate/ui/settings_dialog.h"
#include "mossgate/ui/widgets/ad_carousel.h"
#include "mossgate/ui/widgets/fitted_label.h"
#include "support/controller_harness.h"
#include "support/test_files.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

const QColor RED(255, 0, 0);

// What a label shows in full: a fitted label may show less, and keeps the whole.
QString whole_text(const QLabel& label) {
    if (const auto* fitted = qobject_cast<const FittedLabel*>(&label)) return fitted->full_text();
    if (const auto* paragraph = qobject_cast<const ElidedParagraph*>(&label)) return paragraph->full_text();
    return label.text();
}

class PlainTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness.platform.image_fetch_error = QStringLiteral("offline");
        // A picture that markup could pull in from the disk: red, so that any trace of it shows.
        red_picture = folder.filePath(QStringLiteral("red.png"));
        write_file(red_picture, png_bytes(40, 40, RED));
    }

    // The markup inputs: each renders differently (bold, a link, red ink, a red picture from the disk) when
    // it is read as rich text.
    QStringList inputs() const {
        return {QStringLiteral("<b>bold</b>"), QStringLiteral("<a href=\"https://example.net\">link</a>"),
                QStringLiteral("<font color=\"#ff0000\">RED RED</font>"),
                QStringLiteral("<img src=\"%1\">").arg(red_picture)};
    }

    // `label` shows `input` as text: the same characters, drawn without markup, and a tool tip (if any)
    // that reads the same.
    void expect_literal(QLabel& label, const QString& input) {
        SCOPED_TRACE(input.toStdString());
        EXPECT_EQ(whole_text(label), input);
        EXPECT_EQ(label.textFormat(), Qt::PlainText);
        const QImage image = widget_test::render(label);
        EXPECT_FALSE(widget_test::any_near(image, image.rect(), RED, 40)) << "markup was rendered";
        const QString tip = widget_test::shown_tool_tip(label);
        if (!tip.isEmpty()) EXPECT_EQ(widget_test::tool_tip_reads(tip), input);
    }

    QTemporaryDir folder;
    QString red_picture;
    ControllerHarness harness;
};

TEST_F(PlainTextsTest, AManualAddressAndAnUnknownCountryShowAsTypedOnTheCardAndInTheSummary) {
    nlohmann::ordered_json items = ControllerHarness::node_items(1);
    AppController& controller = harness.make_controller();
    for (const QString& input : inputs()) {
        items[0]["country_code"] = "ZZ";
        items[0]["country_name"] = input.toStdString();
        harness.write_vault(items);
        ASSERT_TRUE(controller.preload());
        controller.state.sync_with_server_address = false;
        controller.state.allow_manual_address_edit = true;
        MainWindow::Options options;
        options.tray_available = [] { return false; };
        options.flag_options = widget_test::local_flag_options();
        MainWindow window(controller, options);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        controller.set_manual_address(controller.nodes.at(0).fingerprint, input);
        QCoreApplication::processEvents();

        NodeCard* card = window.node_grid->node_cards().value(controller.nodes.at(0).fingerprint);
        ASSERT_NE(card, nullptr);
        expect_literal(*card->address_label(), input);
        expect_literal(*window.selected_country_label, input);
        window.hide();
        EXPECT_TRUE(ControllerHarness::wait_until([&] { return window.flag_provider.is_idle(); }));
    }
}

TEST_F(PlainTextsTest, AnAdTitleShowsAsSentAndItsPageStillTakesTheClick) {
    AdCarousel carousel;
    carousel.setFixedWidth(550);
    carousel.show();
    for (const QString& input : inputs()) {
        // No picture in the cache: the page shows the title.
        carousel.set_ads(
            {Json::object({{"id", "ad-1"}, {"title", input.toStdString()}, {"cache_file", nullptr}})},
            QString());
        QCoreApplication::processEvents();
        auto* label = carousel.stack()->currentWidget()->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        expect_literal(*label, input);
        QSignalSpy clicks(&carousel, &AdCarousel::ad_clicked);
        QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, label->rect().center());
        EXPECT_EQ(clicks.count(), 1) << input.toStdString();
    }
}

TEST_F(PlainTextsTest, TheServiceTimeTheToolLinesAndErrorsShowAsSentInTheSettings) {
    AppController& controller = harness.make_controller();
    SettingsDialog dialog(controller);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    for (const QString& input : inputs()) {
        // The usage time is stored as the service sent it.
        controller.state.account_usage_fetched_at = input;
        dialog.menu_list->setCurrentRow(4);
        dialog.refresh_usage();
        // (shown with every "T" as a blank, as a stored time is)
        EXPECT_TRUE(dialog.usage_time_label->text().contains(SettingsDialog::_format_usage_time(input)));
        EXPECT_EQ(dialog.usage_time_label->textFormat(), Qt::PlainText);
        const QImage usage = widget_test::render(*dialog.usage_time_label);
        EXPECT_FALSE(widget_test::any_near(usage, usage.rect(), RED, 40)) << input.toStdString();

        // A line of the speed-test tool before its first stage.
        dialog.menu_list->setCurrentRow(1);
        dialog._clear_local_preferred_status();
        dialog._handle_local_preferred_progress(input);
        expect_literal(*dialog.local_preferred_progress, input);

        // A failed scan's box shows the error's own text.
        std::unique_ptr<QMessageBox> box(
            dialog._create_message_box(QMessageBox::Warning, QStringLiteral("Scan"), input));
        box->show();
        auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(text, nullptr);
        expect_literal(*text, input);
    }
}

}  // namespace
