// Fitting texts to boxes: the size steps down to its floor before anything is elided, a countdown is never
// elided, addresses lose their middle, wrapped lines end in an ellipsis; and tool tips that read as plain
// text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QTextDocument>

#include "mossgate/ui/text_display.h"

using namespace mossgate;
using namespace mossgate::text_display;

namespace {

const QChar ELLIPSIS(0x2026);

QFont bold_font(int pixel_size) {
    QFont font = QApplication::font();
    font.setPixelSize(pixel_size);
    font.setWeight(QFont::Bold);
    return font;
}

int advance(const FittedText& fitted) {
    return QFontMetrics(fitted.font).horizontalAdvance(fitted.text);
}

TEST(FitLine, ATextThatFitsKeepsItsSizeAndIsNotShortened) {
    const QFont font = bold_font(18);
    const QString text = QStringLiteral("203.0.113.7");
    const FittedText fitted =
        fit_line(text, font, QFontMetrics(font).horizontalAdvance(text), 12, Qt::ElideMiddle);
    EXPECT_EQ(fitted.text, text);
    EXPECT_EQ(fitted.font.pixelSize(), 18);
    EXPECT_FALSE(fitted.shortened);
}

TEST(FitLine, ShrinksToTheLargestSizeThatFitsBeforeEliding) {
    const QFont font = bold_font(18);
    const QString text = QStringLiteral("hk1.example.net");
    QFont smaller = font;
    smaller.setPixelSize(16);
    const int room = QFontMetrics(smaller).horizontalAdvance(text);
    const FittedText fitted = fit_line(text, font, room, 12, Qt::ElideMiddle);
    EXPECT_EQ(fitted.text, text);
    EXPECT_EQ(fitted.font.pixelSize(), 16);
    EXPECT_EQ(fitted.font.weight(), QFont::Bold);
    EXPECT_TRUE(fitted.shortened);
}

TEST(FitLine, BelowTheFloorTheTextIsElidedTheWayAsked) {
    const struct {
        const char* text;
        Qt::TextElideMode elide;
        const char* start;  // what the shown text begins with
        const char* end;    // and ends with
    } cases[] = {
        // An address keeps both ends.
        {"2001:db8:85a3::8a2e:370:7334", Qt::ElideMiddle, "2001", "7334"},
        {"sg-premium-01.node.example.com", Qt::ElideMiddle, "sg", ".com"},
        {"Saint Vincent and the Grenadines", Qt::ElideRight, "Saint", "\u2026"},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        const FittedText fitted = fit_line(text, bold_font(18), 110, 13, c.elide);
        EXPECT_EQ(fitted.font.pixelSize(), 13) << c.text;
        EXPECT_LE(advance(fitted), 110) << c.text;
        EXPECT_TRUE(fitted.text.contains(ELLIPSIS)) << fitted.text.toStdString();
        EXPECT_TRUE(fitted.text.startsWith(QString::fromUtf8(c.start))) << fitted.text.toStdString();
        EXPECT_TRUE(fitted.text.endsWith(QString::fromUtf8(c.end))) << fitted.text.toStdString();
        EXPECT_TRUE(fitted.shortened);
    }
}

TEST(FitLine, ACountdownIsNeverElided) {
    // The cool-down texts of the three catalogues with their countdown; in Persian it sits in an isolate.
    const QString persian_time = left_to_right(QStringLiteral("01:02:05"));
    const struct {
        QString text;
        int room;
    } cases[] = {
        {QStringLiteral("Too many requests, wait 01:02:05"), 150},
        {QStringLiteral("Too many requests, wait 01:02:05"), 70},
        {QStringLiteral("请求过于频繁，请等待 01:02:05"), 120},
        {QStringLiteral("درخواست‌ها بیش از حد است، ") + persian_time +
             QStringLiteral(" صبر کنید"),
         150},
        {QStringLiteral("درخواست‌ها بیش از حد است، ") + persian_time +
             QStringLiteral(" صبر کنید"),
         80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString() + " in " + std::to_string(c.room));
        const FittedText fitted =
            fit_line(c.text, bold_font(15), c.room, 11, Qt::ElideRight, QStringLiteral("01:02:05"));
        EXPECT_TRUE(fitted.text.contains(QStringLiteral("01:02:05"))) << fitted.text.toStdString();
        EXPECT_TRUE(fitted.text.contains(ELLIPSIS)) << fitted.text.toStdString();
        EXPECT_LE(advance(fitted), c.room);
        // An isolate around the countdown stays whole: both of its marks or neither.
        EXPECT_EQ(fitted.text.count(QChar(LEFT_TO_RIGHT_ISOLATE)),
                  fitted.text.count(QChar(POP_DIRECTIONAL_ISOLATE)));
        EXPECT_EQ(c.text.contains(persian_time), fitted.text.contains(persian_time));
    }
    // Nothing but the countdown fits: the countdown stays.
    const FittedText alone = fit_line(QStringLiteral("Too many requests, wait 01:02:05"), bold_font(15), 10,
                                      11, Qt::ElideRight, QStringLiteral("01:02:05"));
    EXPECT_EQ(alone.text, QStringLiteral("01:02:05"));
}

TEST(FitLines, LinesBeyondTheBoxGiveWayToAnEllipsisOnTheLastOneThatShows) {
    const QFont font = bold_font(15);
    const QFontMetrics metrics(font);
    const QString text =
        QStringLiteral("Faster start-up\nNew nodes in Singapore and Japan\nFewer reconnects\nFixes");
    const int line = metrics.lineSpacing();
    const struct {
        int lines;  // room in lines
        const char* shown;
    } cases[] = {
        {4, "Faster start-up\nNew nodes in Singapore and Japan\nFewer reconnects\nFixes"},
        {3, "Faster start-up\nNew nodes in Singapore and Japan\nFewer reconnects\u2026"},
        {1, "Faster start-up\u2026"},
    };
    for (const auto& c : cases) {
        const FittedText fitted = fit_lines(text, font, QSize(400, c.lines * line + metrics.descent()));
        EXPECT_EQ(fitted.text, QString::fromUtf8(c.shown)) << c.lines;
        EXPECT_EQ(fitted.shortened, c.lines < 4);
    }
    // A word wider than the box (a path) is broken, never left to run past the edge.
    const QString path =
        QStringLiteral("/home/someone/.local/share/Mossgate/updates/Mossgate-Setup-1.4.0.exe");
    const FittedText broken = fit_lines(path, font, QSize(200, 10 * line));
    for (const QString& piece : broken.text.split(QLatin1Char('\n')))
        EXPECT_LE(metrics.horizontalAdvance(piece), 200);
    EXPECT_EQ(QString(broken.text).remove(QLatin1Char('\n')), path);
    EXPECT_EQ(wrapped_height(path, font, 200),
              metrics.boundingRect(QRect(0, 0, 1000, 1000), 0, broken.text).height());
}

TEST(PlainToolTip, MarkupReadsAsItsOwnCharacters) {
    const char* const inputs[] = {
        "<b>bold</b>",
        "<a href=\"https://example.net\">link</a>",
        "<font color=\"#ff0000\">red</font>",
        "<img src=\"/some/local/file.png\">",
        "plain & simple",
    };
    for (const char* input : inputs) {
        const QString text = QString::fromUtf8(input);
        const QString tip = plain_tool_tip(text);
        // A tool tip is read as rich text exactly when it looks like it.
        QTextDocument shown;
        if (Qt::mightBeRichText(tip)) {
            shown.setHtml(tip);
        } else {
            shown.setPlainText(tip);
        }
        EXPECT_EQ(shown.toPlainText(), text) << input;
    }
}

}  // namespace
