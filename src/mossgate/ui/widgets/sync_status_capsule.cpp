/*
 * Turns a state name into the look of the pill: set_state picks the text, the spinner or retry
 * mark and the cursor, then _finish styles, sizes and shows the whole. A state outside the three
 * visible ones hides it and skips _finish. The stored state also decides whether a left press asks
 * for a retry; the press itself changes nothing here, so the owner has to report the next state
 * through set_state.
 */
#include "mossgate/ui/widgets/sync_status_capsule.h"

#include <QHBoxLayout>
#include <QMouseEvent>

#include "mossgate/ui/style.h"

namespace mossgate {

namespace {

constexpr int CAPSULE_HEIGHT = 34;
// A text too long for the room its holder leaves the capsule shrinks to this size, then is elided.
constexpr int TEXT_SMALLEST_PX = 11;
constexpr char BORDER_COLOR[] = "#d1d5db";
constexpr char CAPSULE_TEXT_COLOR[] = "#374151";

}  // namespace

SyncStatusCapsule::SyncStatusCapsule(QWidget* parent)
    : QFrame(parent),
      state_(QStringLiteral("success")),
      text_label_(new FittedLabel(TEXT_SMALLEST_PX, Qt::ElideRight, this)),
      spinner_(new SpinnerGlyph(this)),
      refresh_label_(new QLabel(QStringLiteral("\u21bb"), this)) {
    setObjectName(QStringLiteral("syncStatusCapsule"));
    setFixedHeight(CAPSULE_HEIGHT);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::ArrowCursor);
    hide();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 0, 11, 0);
    layout->setSpacing(8);

    // Every child lets presses through, so a press anywhere on the pill reaches mousePressEvent.
    text_label_->setObjectName(QStringLiteral("syncStatusText"));
    // Left also for a text written right to left, which a label would otherwise align to the right.
    text_label_->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
    // The spinner needs no such line here, because it sets this attribute in its own constructor.
    text_label_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    refresh_label_->setObjectName(QStringLiteral("syncStatusRefresh"));
    refresh_label_->setFixedSize(18, 18);
    refresh_label_->setAlignment(Qt::AlignCenter);
    refresh_label_->setAttribute(Qt::WA_TransparentForMouseEvents, true);

    layout->addWidget(text_label_, 1);
    layout->addWidget(spinner_);
    layout->addWidget(refresh_label_);

    // Needed here because the call below takes the hiding branch, which returns before _finish
    // would apply a style.
    _apply_style(style::SOFT_FILL_COLOR, BORDER_COLOR, CAPSULE_TEXT_COLOR);
    set_state(QStringLiteral("success"), QString(), QString());
}

void SyncStatusCapsule::set_state(const QString& state, const QString& syncing_text,
                                  const QString& failed_text, const QString& kept) {
    // Stored as given, even when the name is unknown, so state() returns the caller's text and a
    // press on such a state asks for no retry.
    state_ = state;
    if (state == QLatin1String("syncing")) {
        text_label_->set_full_text(syncing_text, kept);
        refresh_label_->hide();
        spinner_->start();
        setCursor(Qt::ArrowCursor);
    } else if (state == QLatin1String("failed")) {
        text_label_->set_full_text(failed_text, kept);
        refresh_label_->show();
        spinner_->stop();
        setCursor(Qt::PointingHandCursor);
    } else if (state == QLatin1String("cooldown")) {
        // Uses the syncing text as well; failed_text is read in the failed state alone.
        text_label_->set_full_text(syncing_text, kept);
        refresh_label_->hide();
        spinner_->stop();
        setCursor(Qt::ArrowCursor);
    } else {
        // Text, mark and cursor stay as they were; only the spinner must not keep turning.
        spinner_->stop();
        hide();
        return;
    }
    _finish();
}

void SyncStatusCapsule::_finish() {
    // The style comes before adjustSize because it sets the font size and weight of both labels,
    // on which the width they need depends. Showing last avoids a moment at the old size.
    _apply_style(style::SOFT_FILL_COLOR, BORDER_COLOR, CAPSULE_TEXT_COLOR);
    adjustSize();
    show();
}

void SyncStatusCapsule::_apply_style(const QString& background, const QString& border, const QString& color) {
    // The selectors match the object names given in the constructor, so a name has to change in
    // both places. The radius of 17 is half the height of 34, which makes the ends round.
    setStyleSheet(
        QStringLiteral("QFrame#syncStatusCapsule { background: ") + background +
        QStringLiteral("; border: 1px solid ") + border +
        QStringLiteral("; border-radius: 17px; }QLabel#syncStatusText { background: transparent; "
                       "border: none; color: ") +
        color +
        QStringLiteral("; font-size: 15px; font-weight: 700; }QLabel#syncStatusRefresh { background: "
                       "transparent; border: none; color: ") +
        color + QStringLiteral("; font-size: 18px; font-weight: 800; }"));
}

void SyncStatusCapsule::mousePressEvent(QMouseEvent* event) {
    // Other buttons and other states fall through to the base class. The state stays failed after
    // the signal, so a second press emits it again.
    if (event->button() == Qt::LeftButton && state_ == QLatin1String("failed")) {
        emit retry_requested();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

}  // namespace mossgate
