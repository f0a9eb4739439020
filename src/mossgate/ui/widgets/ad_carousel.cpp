#include "mossgate/ui/widgets/ad_carousel.h"

#include <QFileInfo>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cmath>

#include "mossgate/conversions.h"
#include "mossgate/files.h"
#include "mossgate/ui/widgets/fitted_label.h"

namespace mossgate {

namespace {

constexpr qint64 DEFAULT_DISPLAY_SECONDS = 5;
// Far above any picture the program stores for an ad.
constexpr qint64 MAX_AD_PICTURE_BYTES = 64LL * 1024 * 1024;

const QString PAGE_BUTTON_SHEET =
    QStringLiteral("QPushButton { background: #d9d9d9; border: none; border-radius: 12px; }");
const QString PAGE_TEXT_SHEET = QStringLiteral(
    "background: #d9d9d9; border-radius: 12px; color: #6b7280; font-size: 12px; padding: 4px;");
const QString PAGE_IMAGE_SHEET = QStringLiteral("background: #d9d9d9; border-radius: 12px;");
const QString PLACEHOLDER_SHEET =
    QStringLiteral("background: #d9d9d9; border-radius: 12px; font-size: 13px; color: #6b7280;");

// A record's member as text; missing, null and non-records give the empty text.
QString record_text(const Json& record, std::string_view key) {
    if (!record.is_object()) return {};
    const Json* value = member(record, key);
    return value == nullptr || value->is_null() ? QString() : text_conversion(*value);
}

// Whole seconds of a page's display; what is missing, zero, negative or unreadable shows for the default,
// so a bad record never stops the rotation.
qint64 display_seconds(const Json& record) {
    const Json* value = record.is_object() ? member(record, "display_seconds") : nullptr;
    if (value == nullptr || value->is_null()) return DEFAULT_DISPLAY_SECONDS;
    qint64 seconds = 0;
    try {
        seconds = integer_conversion(*value);
    } catch (const std::exception&) {
        return DEFAULT_DISPLAY_SECONDS;
    }
    return seconds > 0 ? seconds : DEFAULT_DISPLAY_SECONDS;
}

}  // namespace

AdCarousel::AdCarousel(QWidget* parent) : QWidget(parent) {
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &AdCarousel::_next);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);
    setMinimumHeight(aspect_height_);
    _sync_height_for_width();
}

void AdCarousel::set_ads(const std::vector<Json>& ads, const QString& placeholder_text) {
    timer_->stop();
    ads_ = ads;
    while (stack_->count() > 0) {
        QWidget* page = stack_->widget(0);
        page->hide();
        stack_->removeWidget(page);
        // A page on its way out must not report a record of the new list.
        page->disconnect(this);
        page->deleteLater();
    }
    if (ads_.empty()) {
        auto* placeholder = new QLabel(placeholder_text, stack_);
        placeholder->setTextFormat(Qt::PlainText);
        placeholder->setAlignment(Qt::AlignCenter);
        placeholder->setStyleSheet(PLACEHOLDER_SHEET);
        stack_->addWidget(placeholder);
        setVisible(false);
        return;
    }
    setVisible(true);
    for (std::size_t i = 0; i < ads_.size(); ++i) {
        const Json& ad = ads_[i];
        auto* button = new QPushButton(stack_);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(PAGE_BUTTON_SHEET);
        auto* layout = new QVBoxLayout(button);
        layout->setContentsMargins(0, 0, 0, 0);

        // The title comes from the service: plain text (markup would also take the page's clicks), wrapped,
        // and elided should the banner be too small for it.
        auto* label = new ElidedParagraph(button);
        label->setAlignment(Qt::AlignCenter);
        label->setMinimumHeight(height());
        label->setScaledContents(true);
        label->setStyleSheet(PAGE_TEXT_SHEET);
        QString fallback = record_text(ad, "title");
        if (fallback.isEmpty()) fallback = record_text(ad, "id");
        const QString cache_file = record_text(ad, "cache_file");
        QPixmap picture;
        // Read as the user's own regular file only, never from a pipe that would hold the window.
        if (!cache_file.isEmpty()) {
            if (const std::optional<QByteArray> bytes = read_private_file(cache_file, MAX_AD_PICTURE_BYTES)) {
                picture.loadFromData(*bytes);
            }
        }
        if (!picture.isNull()) {
            label->setStyleSheet(PAGE_IMAGE_SHEET);
            label->setPixmap(picture);
        } else {
            label->set_full_text(fallback);
        }
        layout->addWidget(label);

        // The page's own record: ads_ changes only together with the pages, which go first.
        connect(button, &QPushButton::clicked, this, [this, i](bool) { emit ad_clicked(ads_[i]); });
        stack_->addWidget(button);
    }
    stack_->setCurrentIndex(0);
    _restart_timer();
}

void AdCarousel::_sync_height_for_width() {
    const int w = std::max(aspect_width_, width());
    const int desired =
        std::max(aspect_height_,
                 static_cast<int>(std::nearbyint(static_cast<double>(w) * aspect_height_ / aspect_width_)));
    if (height() != desired) setFixedHeight(desired);
}

void AdCarousel::_next() {
    if (ads_.empty() || stack_->count() == 0) return;
    stack_->setCurrentIndex((stack_->currentIndex() + 1) % stack_->count());
    _restart_timer();
}

void AdCarousel::_restart_timer() {
    if (ads_.empty()) return;
    const int index = stack_->currentIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= ads_.size()) return;
    const qint64 seconds = display_seconds(ads_[static_cast<std::size_t>(index)]);
    // QTimer takes an int of milliseconds; a longer time waits as long as it can.
    timer_->start(static_cast<int>(std::min<qint64>(seconds, INT_MAX / 1000) * 1000));
}

void AdCarousel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _sync_height_for_width();
}

}  // namespace mossgate
