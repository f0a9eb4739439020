// Numbers, dates, times, sizes and addresses inside Persian texts keep their left-to-right order: each sits
// in a left-to-right isolate, and laid out in the right-to-left sentence its characters run left to right.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>

#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/ui/settings_dialog.h"
#include "mossgate/ui/text_display.h"
#include "support/controller_harness.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// Whether the characters of `text` from `start` on, `length` of them, are laid out left to right and
// side by side when `text` is laid out as a label would (its direction taken from its first strong letter).
bool runs_left_to_right(const QString& text, qsizetype start, qsizetype length) {
    QTextLayout layout(text, QApplication::font());
    QTextOption option;
    // The base direction is passed on to the layout, because the same marks place a span
    // differently in a left-to-right sentence and in a right-to-left one.
    option.setTextDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // The width is far beyond what these sentences need, so the text stays on the single line
    // created here. If it wrapped, later characters would have no position on this line and could
    // not be compared.
    line.setLineWidth(100000);
    layout.endLayout();
    // Inside the span every cursor position lies right of the one before.
    for (qsizetype i = start + 1; i < start + length - 1; ++i) {
        // The positions at both ends of the span are left out, since a cursor there touches the
        // neighbouring text as well. For "8500" at start 10 the loop compares position 12 with 11
        // and 13 with 12. Two characters such as "-5" leave nothing to compare, so there the
        // isolate check carries the test. Equal positions fail too.
        if (line.cursorToX(static_cast<int>(i + 1)) <= line.cursorToX(static_cast<int>(i))) return false;
    }
    return true;
}

// Whether the span lies inside one left-to-right isolate.
bool isolated(const QString& text, qsizetype start, qsizetype length) {
    // Looks back for the nearest opening mark, then forward from it to the first closing mark. An
    // isolate that closed before the span gives a position below start, and one that is never
    // closed gives -1, so both fail the comparison at the end.
    const qsizetype opened = text.lastIndexOf(QChar(text_display::LEFT_TO_RIGHT_ISOLATE), start);
    if (opened < 0) return false;
    const qsizetype closed = text.indexOf(QChar(text_display::POP_DIRECTIONAL_ISOLATE), opened);
    return closed >= start + length;
}

// Fills the placeholders and then looks the values up in the finished sentence, so it does not
// matter which step adds the marks. The downloading text expects both sizes and the slash as one
// span: with an isolate round each size, marks would stand between them and the search would fail.
TEST(PersianIsolates, EveryNumberDateTimeSizeAndPathOfThePersianCatalogueKeepsItsOrder) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    controller.set_language(QStringLiteral("fa"));
    const struct {
        const char* key;
        TextArgs args;
        QStringList spans;  // the parts that must read left to right
    } cases[] = {
        {"usage.fetch_time",
         {{QStringLiteral("time"), QStringLiteral("2026-12-17 15:54:11+08:00")}},
         {QStringLiteral("2026-12-17 15:54:11+08:00")}},
        {"usage.value", {{QStringLiteral("usage"), QStringLiteral("-5")}}, {QStringLiteral("-5")}},
        {"quota.personal.value",
         {{QStringLiteral("count"), QStringLiteral("8500")}},
         {QStringLiteral("8500")}},
        {"quota.personal.reset_wait",
         {{QStringLiteral("time"), QStringLiteral("01:02:05")}},
         {QStringLiteral("01:02:05")}},
        {"quota.daily_exceeded.wait",
         {{QStringLiteral("time"), QStringLiteral("09:59")}},
         {QStringLiteral("09:59")}},
        {"traffic.cooldown",
         {{QStringLiteral("time"), QStringLiteral("01:02:05")}},
         {QStringLiteral("01:02:05")}},
        {"status.local_preferred.applied",
         {{QStringLiteral("count"), QStringLiteral("-12")}},
         {QStringLiteral("-12")}},
        {"update.current_version",
         {{QStringLiteral("version"), QStringLiteral("1.3.0-beta.2")}},
         {QStringLiteral("1.3.0-beta.2")}},
        {"update.latest_version",
         {{QStringLiteral("version"), QStringLiteral("1.4.0 (2)")}},
         {QStringLiteral("1.4.0 (2)")}},
        {"update.release_date",
         {{QStringLiteral("date"), QStringLiteral("2025-06-15")}},
         {QStringLiteral("2025-06-15")}},
        {"update.file_size",
         {{QStringLiteral("size"), QStringLiteral("50.0 MB")}},
         {QStringLiteral("50.0 MB")}},
        {"update.status.downloading",
         {{QStringLiteral("downloaded"), QStringLiteral("21.0 MB")},
          {QStringLiteral("total"), QStringLiteral("50.0 MB")},
          {QStringLiteral("percent"), 42}},
         {QStringLiteral("21.0 MB / 50.0 MB"), QStringLiteral("42\u066A")}},
        {"update.status.ready",
         {{QStringLiteral("path"),
           QStringLiteral("C:\\Users\\me\\AppData\\Local\\Mossgate\\updates\\Setup 1.4.exe")}},
         {QStringLiteral("C:\\Users\\me\\AppData\\Local\\Mossgate\\updates\\Setup 1.4.exe")}},
    };
    for (const auto& c : cases) {
        const QString text = controller.text(QString::fromLatin1(c.key), c.args);
        // Guards against an English text in place of a missing translation: in a left-to-right
        // sentence the order check would hold without proving anything.
        ASSERT_TRUE(text.isRightToLeft()) << c.key;
        for (const QString& span : c.spans) {
            SCOPED_TRACE(std::string(c.key) + ": " + span.toStdString());
            const qsizetype start = text.indexOf(span);
            ASSERT_GE(start, 0);
            EXPECT_TRUE(isolated(text, start, span.size()));
            EXPECT_TRUE(runs_left_to_right(text, start, span.size()));
        }
    }
}

// The markup is turned into plain text first, so the positions count the characters a reader sees
// and not tags or link targets.
TEST(PersianIsolates, TheAboutPageKeepsTheVersionAndTheAddressesInOrder) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    SettingsDialog dialog(controller);
    controller.set_language(QStringLiteral("fa"));
    for (const QString& markup : {dialog._build_about_html(), dialog._build_tips_html()}) {
        QTextDocument document;
        document.setHtml(markup);
        const QString text = document.toPlainText();
        for (const QString& span : {QString(APP_VERSION), QStringLiteral("https://")}) {
            // Visits the occurrences by searching on from the one before. A page without the span
            // runs no pass, so the same two spans serve both pages.
            for (qsizetype start = text.indexOf(span); start >= 0; start = text.indexOf(span, start + 1)) {
                // Only the beginning of an address is known here, so the span is taken to run up
                // to the next closing mark. Without one the end is -1 and the assertion fails; if
                // that mark belongs to a later isolate, the isolate check rejects the span.
                const qsizetype end = text.indexOf(QChar(text_display::POP_DIRECTIONAL_ISOLATE), start);
                ASSERT_GT(end, start) << text.toStdString();
                EXPECT_TRUE(isolated(text, start, end - start)) << text.mid(start, end - start).toStdString();
            }
        }
    }
}

}  // namespace
