/*
 * Lets the user pick the interface language from a popup that is built on first opening and then
 * kept. A left press on a row emits its code, the selector passes it to the controller, and only
 * when that succeeds are the texts and marks refreshed and the popup hidden. The controller holds
 * the current language and the selector keeps no copy, so a change made elsewhere shows after
 * refresh() or at the next opening. An event filter on the popup decides whether the press that
 * closes it is replayed.
 */
#include "mossgate/ui/widgets/language_selector.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <exception>

#include "mossgate/base/logger.h"
#include "mossgate/controller.h"
#include "mossgate/ui/style.h"

namespace mossgate {

namespace {

constexpr int ROW_HEIGHT = 38;
constexpr int SELECTOR_WIDTH = 188;
constexpr int SELECTOR_HEIGHT = 38;
constexpr int POPUP_GAP = 4;

const QString CHECK_SHEET = QStringLiteral(
    "background: transparent; border: none; color: #111827; font-size: 15px; font-weight: 800;");

}  // namespace

// ---- LanguageMenuItem ------------------------------------------------------------------------------------

LanguageMenuItem::LanguageMenuItem(const QString& language, const QString& label, QWidget* parent)
    : QFrame(parent),
      language_(language),
      name_label_(new QLabel(label, this)),
      check_label_(new QLabel(QStringLiteral("\u2713"), this)) {
    // The style sheet selects the row by this name. QLabel is itself a QFrame, so a plain QFrame
    // rule would give the labels the row's background and rounding too.
    setObjectName(QStringLiteral("languageMenuItem"));
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(ROW_HEIGHT);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(10);
    // The pointer and presses over the texts belong to the row. The name stays at the left also when it is
    // written right to left: a label would otherwise mirror its alignment for such a text.
    name_label_->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
    name_label_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    check_label_->setFixedWidth(18);
    check_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    check_label_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    layout->addWidget(name_label_, 1);
    layout->addWidget(check_label_);
    // Needs both labels. It hides the mark explicitly, so showing the popup does not reveal it,
    // and applies the first style sheet.
    set_selected(false);
}

void LanguageMenuItem::set_selected(bool selected) {
    selected_ = selected;
    check_label_->setVisible(selected);
    _apply_style();
}

// Builds the whole sheet from both flags, so hovering and selection combine: a selected row under
// the pointer has the soft fill and weight 700. Callers change the flag first, then call this.
void LanguageMenuItem::_apply_style() {
    const QString background = hovered_ ? style::SOFT_FILL_COLOR : QStringLiteral("transparent");
    const QString weight = selected_ ? QStringLiteral("700") : QStringLiteral("500");
    setStyleSheet(
        QStringLiteral("QFrame#languageMenuItem { background: ") + background +
        QStringLiteral("; border: none; border-radius: 8px; }QLabel { background: transparent; border: "
                       "none; color: #111827; font-size: 14px; font-weight: ") +
        weight + QStringLiteral("; }"));
    // The row's sheet has a rule for each QLabel inside it; the mark's own sheet takes precedence
    // and keeps it at 15px and weight 800.
    check_label_->setStyleSheet(CHECK_SHEET);
}

void LanguageMenuItem::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    _apply_style();
    QFrame::enterEvent(event);
}

void LanguageMenuItem::leaveEvent(QEvent* event) {
    hovered_ = false;
    _apply_style();
    QFrame::leaveEvent(event);
}

void LanguageMenuItem::mousePressEvent(QMouseEvent* event) {
    // The choice happens on the press, not on the release.
    if (event->button() == Qt::LeftButton) {
        // The selector's slot runs within this emit, so the language is switched and the popup
        // hidden before the next line. The popup is only hidden, not deleted, which keeps this row
        // alive for the rest of the handler.
        emit clicked(language_);
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

// ---- LanguageSelector ------------------------------------------------------------------------------------

const QList<LanguageSelector::Language> LanguageSelector::languages = {
    {QStringLiteral("en"), QStringLiteral("English")},
    {QStringLiteral("zh-CN"), QStringLiteral("\u7b80\u4f53\u4e2d\u6587")},
    // Persian ends in Farsi yeh (U+06CC), not Arabic yeh.
    {QStringLiteral("fa"), QStringLiteral("\u0641\u0627\u0631\u0633\u06cc")},
};

LanguageSelector::LanguageSelector(AppController& controller, QWidget* parent)
    : QPushButton(parent),
      controller_(controller),
      icon_label_(new QLabel(QStringLiteral("\U0001F310"), this)),
      current_label_(new QLabel(this)),
      arrow_label_(new QLabel(QStringLiteral("\u25be"), this)) {
    setObjectName(QStringLiteral("languageSelector"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(SELECTOR_WIDTH, SELECTOR_HEIGHT);
    // The three labels show the content; the button's own text stays empty so that nothing is
    // drawn beneath them.
    setText(QString());

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 10, 0);
    layout->setSpacing(8);
    icon_label_->setFixedWidth(22);
    icon_label_->setAlignment(Qt::AlignCenter);
    icon_label_->setStyleSheet(QStringLiteral("background: transparent; border: none; font-size: 15px;"));
    // Left also for a name written right to left, next to the globe.
    current_label_->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
    current_label_->setStyleSheet(QStringLiteral(
        "background: transparent; border: none; color: #111827; font-size: 15px; font-weight: 650;"));
    arrow_label_->setFixedWidth(16);
    arrow_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    arrow_label_->setStyleSheet(QStringLiteral(
        "background: transparent; border: none; color: #64748b; font-size: 13px; font-weight: 700;"));
    // Presses on the texts reach the button itself and count as its clicks.
    for (QLabel* label : {icon_label_, current_label_, arrow_label_}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    }
    layout->addWidget(icon_label_);
    layout->addWidget(current_label_, 1);
    layout->addWidget(arrow_label_);

    connect(this, &QPushButton::clicked, this, &LanguageSelector::_toggle_popup);
    // Asks the controller for its language, so the controller must be ready to answer by now. No
    // rows exist yet; only the button's text is set.
    refresh();
}

LanguageSelector::~LanguageSelector() = default;

// Compares codes exactly, including case: "zh-CN" finds its entry, while "zh-cn" falls back to
// "English". The fallback needs a non-empty list.
QString LanguageSelector::_label_for_language(const QString& language) {
    for (const Language& entry : languages) {
        if (entry.code == language) return entry.label;
    }
    return languages.front().label;
}

// The label has a fallback but the marks do not: for a code that is not offered, the button reads
// "English" and no row is marked.
void LanguageSelector::refresh() {
    const QString current = controller_.current_language();
    current_label_->setText(_label_for_language(current));
    for (auto it = items_.cbegin(); it != items_.cend(); ++it) it.value()->set_selected(it.key() == current);
}

void LanguageSelector::hide_popup() {
    if (popup_) popup_->hide();
}

void LanguageSelector::_toggle_popup() {
    if (popup_ && popup_->isVisible()) {
        popup_->hide();
        return;
    }
    _show_popup();
}

void LanguageSelector::_show_popup() {
    if (!popup_) popup_ = _build_popup();
    // New rows start unmarked, and the language may have changed since the popup was last open.
    refresh();
    // The width is fixed first, so adjustSize() settles only the height, from the rows.
    popup_->setFixedWidth(width());
    popup_->adjustSize();
    // The popup is a top-level window and is placed in screen coordinates: its left edge on the
    // button's, its top 38 + 4 = 42 pixels below the button's top.
    popup_->move(mapToGlobal(QPoint(0, height() + POPUP_GAP)));
    popup_->show();
    popup_->raise();
}

std::unique_ptr<QFrame> LanguageSelector::_build_popup() {
    auto popup = std::make_unique<QFrame>(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    popup->setObjectName(QStringLiteral("languagePopupWindow"));
    popup->setAttribute(Qt::WA_StyledBackground, true);
    popup->setFixedWidth(width());
    popup->setStyleSheet(
        QStringLiteral("QFrame#languagePopupWindow { background: #ffffff; border: 1px solid #e5e7eb; "
                       "border-radius: 12px; }"));
    // Lets eventFilter() see presses while the popup is open, including those outside it.
    popup->installEventFilter(this);
    auto* layout = new QVBoxLayout(popup.get());
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(2);
    items_.clear();
    for (const Language& entry : languages) {
        auto* item = new LanguageMenuItem(entry.code, entry.label, popup.get());
        connect(item, &LanguageMenuItem::clicked, this, &LanguageSelector::_select_language);
        layout->addWidget(item);
        // The popup owns the rows as their parent; items_ only borrows the pointers, for refresh()
        // to find a row by its code.
        items_.insert(entry.code, item);
    }
    return popup;
}

void LanguageSelector::_select_language(const QString& language) {
    try {
        controller_.set_language(language);
    } catch (...) {
        // The list stays open with the old mark; the failure is reported like any other unhandled error.
        log_unhandled_exception(std::current_exception());
        return;
    }
    // Reads the language back from the controller instead of relying on the code requested.
    refresh();
    hide_popup();
}

bool LanguageSelector::eventFilter(QObject* watched, QEvent* event) {
    // A press outside the open list closes it and Qt replays the press to the widget beneath. On this
    // button the replay would reopen the list at once, so a press here only closes it.
    if (popup_ && watched == popup_.get() && event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        // An open popup receives outside presses as well, so the position is taken on screen and
        // mapped into the button's coordinates. A press on a row maps below the button's 38 pixels
        // and does not count.
        const bool on_selector = rect().contains(mapFromGlobal(press->globalPosition().toPoint()));
        // Set or cleared at each press, so a press on the button does not block the replay of a
        // later press elsewhere.
        popup_->setAttribute(Qt::WA_NoMouseReplay, on_selector);
    }
    // The press is not consumed here: the popup still gets it and closes itself or passes it to a
    // row.
    return QPushButton::eventFilter(watched, event);
}

}  // namespace mossgate
