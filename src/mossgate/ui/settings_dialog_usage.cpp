// The usage page: the account's request count from the service and this program's personal count.
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "mossgate/async.h"
#include "mossgate/controller.h"
#include "mossgate/ui/settings_dialog.h"
#include "mossgate/ui/widgets/rounded_progress_bar.h"
#include "mossgate/ui/widgets/spinner_glyph.h"

namespace mossgate {

namespace {

// The page keeps its own scale; the limits of the controller merely coincide with some of these.
constexpr qint64 USAGE_BAR_MAXIMUM = 100000;
// Each _FROM value is the first count that takes the new colour: 49999 is still green, 50000 is
// yellow and 80000 is red. The personal limits work the same way, with yellow at 4000 and red at
// 7000.
constexpr qint64 USAGE_YELLOW_FROM = 50000;
constexpr qint64 USAGE_RED_FROM = 80000;
constexpr qint64 PERSONAL_BAR_MAXIMUM = 8000;
constexpr qint64 PERSONAL_YELLOW_FROM = 4000;
constexpr qint64 PERSONAL_RED_FROM = 7000;

// The two halves of a pair become the two arguments of set_fill_gradient. Grey repeats one colour,
// so its fill is flat; it stands for a count that is not known.
const SettingsDialog::ColorPair GREY{QStringLiteral("#94a3b8"), QStringLiteral("#94a3b8")};
const SettingsDialog::ColorPair GREEN{QStringLiteral("#22c55e"), QStringLiteral("#16a34a")};
const SettingsDialog::ColorPair YELLOW{QStringLiteral("#facc15"), QStringLiteral("#f59e0b")};
const SettingsDialog::ColorPair RED{QStringLiteral("#fb7185"), QStringLiteral("#ef4444")};

// The selector needs the object name set in make_card, or the rule matches nothing. Naming it also
// keeps the border off the labels inside, because QLabel derives from QFrame and a bare QFrame
// rule would reach them.
const char* const CARD_STYLE =
    "QFrame#usageCard { background: white; border: 1px solid #e5e7eb; border-radius: 18px; }";
const char* const TITLE_STYLE = "font-size: 16px; font-weight: 800; color: #111827; background: transparent;";
const char* const TIME_STYLE = "font-size: 14px; color: #64748b; background: transparent;";
const char* const WAIT_STYLE = "font-size: 13px; color: #64748b; background: transparent;";
const char* const VALUE_STYLE = "font-size: 15px; font-weight: 700; color: #334155; background: transparent;";
const char* const SMALL_BUTTON_STYLE =
    "QPushButton#usageRetryButton { min-height: 28px; padding: 2px 10px; border-radius: 9px; font-size: "
    "13px; "
    "font-weight: 700; border: 1px solid #d7dee8; background: #f8fafc; } QPushButton#usageRetryButton:hover "
    "{ "
    "background: #eef5ff; border-color: #93c5fd; }";

QFrame* make_card(QWidget* page) {
    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("usageCard"));
    card->setStyleSheet(QString::fromLatin1(CARD_STYLE));
    return card;
}

// The time and the counts come from the service: plain text, as every label here.
QLabel* make_label(QWidget* card, const char* style) {
    auto* label = new QLabel(card);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QString::fromLatin1(style));
    return label;
}

// The retry and the reset button both come from here and share one object name, which the style's
// selector needs. Looking a button up by that name would therefore be ambiguous.
QPushButton* make_small_button(QWidget* card) {
    auto* button = new QPushButton(card);
    button->setObjectName(QStringLiteral("usageRetryButton"));
    button->setFixedHeight(28);
    button->setStyleSheet(QString::fromLatin1(SMALL_BUTTON_STYLE));
    return button;
}

// The bar works in int, so the maximum is narrowed here; both maxima fit. Callers cap a count to
// the same maximum before narrowing it in turn.
RoundedProgressBar* make_bar(QWidget* card, qint64 maximum) {
    auto* bar = new RoundedProgressBar(card);
    bar->setRange(0, static_cast<int>(maximum));
    bar->setTextVisible(false);
    bar->setFixedHeight(18);
    return bar;
}

// The row has no parent yet. The caller has to pass it to addLayout, which takes ownership.
QHBoxLayout* title_row() {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    return row;
}

// Passing the card to the constructor installs the layout on it, so call this once per card.
QVBoxLayout* card_layout(QFrame* card) {
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(12);
    return layout;
}

}  // namespace

// Creates the widgets and then arranges them; usage_page must exist and have no layout yet. No
// text, value or colour is set here, and the wait label and reset button are not yet hidden, so
// refresh_usage has to run before the page is fit to show.
void SettingsDialog::_build_usage_page() {
    usage_card = make_card(usage_page);
    usage_title_label = make_label(usage_card, TITLE_STYLE);
    usage_title_label->setObjectName(QStringLiteral("usageTitle"));
    usage_spinner = new SpinnerGlyph(usage_card);
    usage_retry_button = make_small_button(usage_card);
    connect(usage_retry_button, &QPushButton::clicked, this, &SettingsDialog::_retry_usage_fetch);
    usage_progress_bar = make_bar(usage_card, USAGE_BAR_MAXIMUM);
    usage_time_label = make_label(usage_card, TIME_STYLE);
    usage_value_label = make_label(usage_card, VALUE_STYLE);

    personal_usage_card = make_card(usage_page);
    personal_usage_title_label = make_label(personal_usage_card, TITLE_STYLE);
    personal_reset_wait_label = make_label(personal_usage_card, WAIT_STYLE);
    personal_reset_button = make_small_button(personal_usage_card);
    // Passing this as the context object drops the connection when the dialog is destroyed, so the
    // lambda cannot run with a dangling this.
    connect(personal_reset_button, &QPushButton::clicked, this,
            [this] { controller.reset_personal_usage_quota(); });
    personal_usage_progress_bar = make_bar(personal_usage_card, PERSONAL_BAR_MAXIMUM);
    personal_usage_value_label = make_label(personal_usage_card, VALUE_STYLE);

    auto* usage_layout = new QVBoxLayout(usage_page);
    usage_layout->setContentsMargins(6, 6, 6, 6);
    usage_layout->setSpacing(12);
    usage_layout->addWidget(usage_card);
    usage_layout->addWidget(personal_usage_card);
    // The stretch takes the spare height, which keeps both cards at the top at their natural size.
    usage_layout->addStretch(1);

    QVBoxLayout* usage_card_layout = card_layout(usage_card);
    QHBoxLayout* usage_title_row = title_row();
    usage_card_layout->addLayout(usage_title_row);
    usage_title_row->addWidget(usage_title_label);
    usage_title_row->addStretch(1);
    usage_title_row->addWidget(usage_spinner);
    usage_title_row->addWidget(usage_retry_button);
    usage_card_layout->addWidget(usage_progress_bar);
    usage_card_layout->addWidget(usage_time_label);
    usage_card_layout->addWidget(usage_value_label);

    QVBoxLayout* personal_layout = card_layout(personal_usage_card);
    QHBoxLayout* personal_title_row = title_row();
    personal_layout->addLayout(personal_title_row);
    personal_title_row->addWidget(personal_usage_title_label);
    personal_title_row->addStretch(1);
    personal_title_row->addWidget(personal_reset_wait_label);
    personal_title_row->addWidget(personal_reset_button);
    personal_layout->addWidget(personal_usage_progress_bar);
    personal_layout->addWidget(personal_usage_value_label);
}

// Redraws both cards from the controller's current state and keeps nothing between calls, so it
// can be repeated at will. The widgets from _build_usage_page must exist first.
void SettingsDialog::refresh_usage() {
    const AppState& state = controller.state;
    const std::optional<qint64> usage = state.account_usage;
    const bool fetching = controller.account_usage_fetching;
    // An empty error text counts as no error.
    const bool failed =
        state.account_usage_last_error.has_value() && !state.account_usage_last_error->isEmpty();

    usage_title_label->setText(controller.text(QStringLiteral("usage.title")));
    usage_retry_button->setText(controller.text(QStringLiteral("usage.retry")));
    // While a fetch runs, an earlier error may still be recorded; fetching wins here and in the
    // time label below, so retry is not offered during a fetch.
    usage_retry_button->setVisible(failed && !fetching);
    if (fetching) {
        usage_spinner->start();
    } else {
        usage_spinner->stop();
    }
    // Only the bar is capped. A count of 120000 fills it at 100000, while the label below still
    // prints 120000. An unknown count gives an empty bar.
    const qint64 value = usage ? std::clamp<qint64>(*usage, 0, USAGE_BAR_MAXIMUM) : 0;
    usage_progress_bar->setValue(static_cast<int>(value));
    const ColorPair colors = _usage_progress_colors(usage);
    usage_progress_bar->set_fill_gradient(colors.first, colors.second);
    const QString time_text = _format_usage_time(state.account_usage_fetched_at.to_optional());
    if (fetching) {
        usage_time_label->setText(controller.text(QStringLiteral("usage.fetching")));
    } else if (failed) {
        usage_time_label->setText(controller.text(QStringLiteral("usage.failed")));
    } else {
        usage_time_label->setText(
            controller.text(QStringLiteral("usage.fetch_time"), {{QStringLiteral("time"), time_text}}));
    }
    // An unknown count reads "--", which keeps it distinct from a real zero.
    const QString usage_text = usage ? QString::number(*usage) : QStringLiteral("--");
    usage_value_label->setText(
        controller.text(QStringLiteral("usage.value"), {{QStringLiteral("usage"), usage_text}}));

    // A negative count is raised to zero for bar, colour and text alike, but the upper cap applies
    // to the bar alone: 9000 fills it at 8000, is coloured red and prints as 9000.
    const qint64 personal_count = std::max<qint64>(0, state.personal_usage_count);
    const qint64 personal_value = std::min(PERSONAL_BAR_MAXIMUM, personal_count);
    personal_usage_title_label->setText(controller.text(QStringLiteral("quota.personal.title")));
    personal_usage_progress_bar->setValue(static_cast<int>(personal_value));
    const ColorPair personal_colors = _personal_usage_progress_colors(personal_count);
    personal_usage_progress_bar->set_fill_gradient(personal_colors.first, personal_colors.second);
    personal_usage_value_label->setText(
        controller.text(QStringLiteral("quota.personal.value"),
                        {{QStringLiteral("count"), QString::number(personal_count)}}));

    const qint64 reset_remaining = controller.personal_quota_reset_remaining_seconds();
    const bool blocked = controller.is_personal_quota_blocked();
    personal_reset_button->setText(controller.text(QStringLiteral("quota.personal.reset")));
    // Wait label and reset button are never shown together: blocked with time left shows the
    // countdown, blocked with none left shows the button, and not blocked hides both.
    if (blocked && reset_remaining > 0) {
        personal_reset_wait_label->setText(
            controller.text(QStringLiteral("quota.personal.reset_wait"),
                            {{QStringLiteral("time"), AppController::format_countdown(reset_remaining)}}));
        personal_reset_wait_label->show();
        personal_reset_button->hide();
    } else if (blocked) {
        personal_reset_wait_label->hide();
        personal_reset_button->show();
    } else {
        personal_reset_wait_label->hide();
        personal_reset_button->hide();
    }
}

// Takes the uncapped count, so anything from 80000 up is red, even past the end of the bar.
SettingsDialog::ColorPair SettingsDialog::_usage_progress_colors(std::optional<qint64> usage) {
    if (!usage) return GREY;
    if (*usage < USAGE_YELLOW_FROM) return GREEN;
    if (*usage < USAGE_RED_FROM) return YELLOW;
    return RED;
}

SettingsDialog::ColorPair SettingsDialog::_personal_usage_progress_colors(qint64 usage) {
    if (usage < PERSONAL_YELLOW_FROM) return GREEN;
    if (usage < PERSONAL_RED_FROM) return YELLOW;
    return RED;
}

// Nothing is parsed or converted to another time zone: each capital T just becomes a space, so
// 2024-05-01T10:30:00 reads 2024-05-01 10:30:00. The replacement works on a copy because replace
// changes the string in place.
QString SettingsDialog::_format_usage_time(const std::optional<QString>& value) {
    if (!value || value->isEmpty()) return QStringLiteral("-");
    return QString(*value).replace(QLatin1Char('T'), QLatin1Char(' '));
}

void SettingsDialog::_retry_usage_fetch() {
    // Detached: the page learns the outcome from usage_changed alone, and the fetch touches only the
    // controller, which outlives the dialog.
    spawn_detached([target = &controller] { return _retry_usage_flow(target); });
}

// The controller arrives as a pointer by value, so the coroutine frame holds its own copy and
// needs neither the dialog nor the lambda that started it.
QCoro::Task<> SettingsDialog::_retry_usage_flow(AppController* controller) {
    auto fetching = controller->fetch_account_usage(true, true);
    // Awaiting keeps this flow alive until the fetch ends; its result is not used here.
    co_await std::move(fetching);
}

}  // namespace mossgate
