// The advanced page with the preferred-address scan, and the About and Tips pages.
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>

#include "mossgate/async.h"
#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/ui/settings_dialog.h"
#include "mossgate/ui/text_display.h"
#include "mossgate/ui/widgets/fitted_label.h"

namespace mossgate {

namespace {

const QString TELEGRAM_GROUP_URL = QStringLiteral("https://t.me/mossgate_group");
const QString YOUTUBE_CHANNEL_URL = QStringLiteral("https://www.youtube.com/@mossgate");
const QString GITHUB_ORG_URL = QStringLiteral("https://github.com/mossgate");

QString country_help_url() {
    return OFFICIAL_WEBSITE_URL + QStringLiteral("/help.html#country-availability");
}

const char* const PROGRESS_BAR_STYLE =
    "QProgressBar { background: #e5e7eb; border: none; border-radius: 4px; } QProgressBar::chunk { "
    "background: "
    "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #93c5fd, stop:1 #3b82f6); border-radius: 4px; }";

const char* const MESSAGE_BOX_STYLE =
    "QMessageBox { background: #f7f8fa; } "
    "QLabel { min-width: 0px; max-width: 240px; font-size: 15px; color: #334155; } "
    "QPushButton { min-height: 24px; min-width: 52px; padding: 2px 10px; border: 1px solid #dbe1e8; "
    "border-radius: 8px; background: white; } "
    "QPushButton:hover { background: #eef5ff; border-color: #93c5fd; }";

// Where the About or Tips page is too short for its markup at 16 px, the markup shrinks to this size.
constexpr int PAGE_TEXT_SMALLEST_PX = 12;

const char* const LATENCY_STAGE_PHRASE = "开始延迟测速";
const char* const DOWNLOAD_STAGE_PHRASE = "开始下载测速";

QString link(const QString& url) {
    return QStringLiteral("<a href=\"%1\" style=\"color:#1677ff; text-decoration: underline;\">%1</a>")
        .arg(url);
}

constexpr int MESSAGE_BOX_MAX_WIDTH = 340;

// What a title bar takes besides the title: the window icon and up to three buttons with their padding.
constexpr int TITLE_BAR_DECORATION = 112;

// The width a window manager needs to show the box's title whole; it cuts a title that does not fit (a short
// message gave "Loc... d IP"). Title bars draw in a bold font up to a quarter larger than the box's own.
int title_bar_width(const QWidget& box) {
    QFont font = box.font();
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(box.windowTitle()) * 5 / 4 + TITLE_BAR_DECORATION;
}

// Qt's message box turns its label's word wrap off whenever it lays itself out (on show and on every layout
// request) and widens only past half the screen, so the label's 240 px would cut a long text off. This one
// wraps again after each of those passes and takes the height of the wrapped text; a short text still leaves
// the box wide enough for its title, within its 340 px.
class NarrowMessageBox final : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    bool event(QEvent* event) override {
        const bool handled = QMessageBox::event(event);
        if (event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest) _wrap_again();
        return handled;
    }

private:
    void _wrap_again() {
        auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        QLayout* box_layout = layout();
        if (label == nullptr || box_layout == nullptr || label->wordWrap()) return;
        // A wrapping label would otherwise settle on a narrow guess of its own: take the one-line width, up
        // to the 240 px.
        const int natural = label->sizeHint().width();
        label->setWordWrap(true);
        label->setMinimumWidth(std::min(label->maximumWidth(), natural));
        box_layout->activate();
        // Room for the title, within the box's greatest width.
        const int box_width = std::max(width(), std::min(MESSAGE_BOX_MAX_WIDTH, title_bar_width(*this)));
        if (box_width > width()) {
            // The text keeps its place beside the icon: its label takes the extra width.
            label->setMinimumWidth(std::min(label->maximumWidth(), label->width() + box_width - width()));
        }
        if (box_layout->hasHeightForWidth()) {
            setFixedSize(box_width, box_layout->totalHeightForWidth(box_width));
        } else if (box_width != width()) {
            setFixedWidth(box_width);
        }
        // The wrap asked for another layout pass, which would turn it off again.
        QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
    }
};

// In a Persian sentence a version or an address sits in a left-to-right isolate, which keeps its order.
QString in_order(const QString& text, bool persian) {
    return persian ? text_display::left_to_right(text) : text;
}

enum class PageLanguage { English, Chinese, Persian };

PageLanguage page_language(const AppController& controller) {
    const QString language = controller.current_language();
    if (language == QStringLiteral("zh-CN")) return PageLanguage::Chinese;
    if (language == QStringLiteral("fa")) return PageLanguage::Persian;
    return PageLanguage::English;
}

}  // namespace

void SettingsDialog::_build_advanced_page() {
    auto* advanced_layout = new QVBoxLayout(advanced_page);
    advanced_layout->setSpacing(16);

    // Each switch hands its new state to the controller as a detached task and returns; the boxes show the
    // saved state again at the next state_changed. The task touches only the controller, which outlives the
    // dialog, and what escapes it goes to the background-task log like any detached task's error.
    sync_with_server_checkbox = new QCheckBox(advanced_page);
    connect(sync_with_server_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        spawn_detached(
            [target = &controller, checked] { return target->set_sync_with_server_enabled(checked); });
    });
    manual_edit_checkbox = new QCheckBox(advanced_page);
    connect(manual_edit_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        spawn_detached([target = &controller, checked] { return target->set_manual_edit_enabled(checked); });
    });
    local_preferred_checkbox = new QCheckBox(advanced_page);
    connect(local_preferred_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        spawn_detached(
            [target = &controller, checked] { return target->set_local_preferred_enabled(checked); });
    });

    local_preferred_button = new QPushButton(advanced_page);
    local_preferred_button->setObjectName(QStringLiteral("localPreferredButton"));
    connect(local_preferred_button, &QPushButton::clicked, this, &SettingsDialog::_run_local_preferred);
    // The widths are a floor, not fixed: a wider font or language would cut the caption off.
    local_preferred_button->setFixedHeight(26);
    local_preferred_button->setMinimumWidth(76);

    cancel_local_preferred_button = new QPushButton(QStringLiteral("Cancel"), advanced_page);
    cancel_local_preferred_button->setObjectName(QStringLiteral("localPreferredButton"));
    connect(cancel_local_preferred_button, &QPushButton::clicked, this,
            &SettingsDialog::_cancel_local_preferred);
    cancel_local_preferred_button->setFixedHeight(26);
    cancel_local_preferred_button->setMinimumWidth(58);

    // Shows the speed-test tool's own lines: plain text, wrapped, and where the page has no room for all of
    // it (a long word, a long line) elided with the whole line as its tool tip.
    local_preferred_progress = new ElidedParagraph(advanced_page);
    local_preferred_progress->setMinimumHeight(44);

    local_preferred_progress_bar = new QProgressBar(advanced_page);
    local_preferred_progress_bar->setRange(0, 100);
    local_preferred_progress_bar->setValue(0);
    local_preferred_progress_bar->setTextVisible(false);
    local_preferred_progress_bar->setFixedHeight(8);
    local_preferred_progress_bar->hide();
    local_preferred_progress_bar->setStyleSheet(QString::fromLatin1(PROGRESS_BAR_STYLE));

    local_preferred_buttons_row = new QHBoxLayout();
    local_preferred_buttons_row->setContentsMargins(0, 0, 0, 0);
    local_preferred_buttons_row->setSpacing(10);
    local_preferred_buttons_row->addWidget(local_preferred_button);
    local_preferred_buttons_row->addWidget(cancel_local_preferred_button);
    local_preferred_buttons_row->addStretch(1);

    advanced_layout->addWidget(sync_with_server_checkbox);
    advanced_layout->addWidget(manual_edit_checkbox);
    advanced_layout->addWidget(local_preferred_checkbox);
    advanced_layout->addLayout(local_preferred_buttons_row);
    advanced_layout->addWidget(local_preferred_progress);
    advanced_layout->addWidget(local_preferred_progress_bar);
    advanced_layout->addStretch(1);
}

void SettingsDialog::_refresh_local_preferred_buttons() {
    const bool visible = controller.state.use_local_preferred_ip;
    local_preferred_button->setVisible(visible);
    local_preferred_button->setEnabled(visible && !_local_preferred_running);
    cancel_local_preferred_button->setVisible(visible && _local_preferred_running);
    cancel_local_preferred_button->setEnabled(visible && _local_preferred_running);
}

void SettingsDialog::_clear_local_preferred_status() {
    local_preferred_timer->stop();
    _local_preferred_stage_total = 0;
    _local_preferred_stage_elapsed = 0;
    local_preferred_progress->set_full_text(QString());
    local_preferred_progress_bar->setValue(0);
    local_preferred_progress_bar->hide();
}

void SettingsDialog::_run_local_preferred() {
    if (_local_preferred_running || is_running(local_preferred_task_)) return;
    local_preferred_task_ = ui_task(
        this, [](QPointer<SettingsDialog> self, CancelToken) { return _run_local_preferred_flow(self); });
}

void SettingsDialog::_cancel_local_preferred() {
    // Disabled at once, so that a second click cannot start a second cancel.
    cancel_local_preferred_button->setEnabled(false);
    ui_task(this,
            [](QPointer<SettingsDialog> self, CancelToken) { return _cancel_local_preferred_flow(self); });
}

QCoro::Task<> SettingsDialog::_cancel_local_preferred_flow(QPointer<SettingsDialog> self) {
    auto cancelling = self->controller.cancel_local_preferred();
    co_await std::move(cancelling);
    if (!self) co_return;
    self->_clear_local_preferred_status();
}

namespace {

// A box made by _create_message_box is a child of the dialog: it goes with the dialog, or here once shown.
class BoxHolder {
public:
    explicit BoxHolder(QMessageBox* box) : box_(box) {}
    ~BoxHolder() { delete box_.data(); }
    BoxHolder(const BoxHolder&) = delete;
    BoxHolder& operator=(const BoxHolder&) = delete;
    QMessageBox* operator->() const { return box_.data(); }
    explicit operator bool() const { return !box_.isNull(); }

private:
    QPointer<QMessageBox> box_;
};

QString error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

}  // namespace

QCoro::Task<> SettingsDialog::_run_local_preferred_flow(QPointer<SettingsDialog> self) {
    if (self->_local_preferred_running) co_return;
    AppController& controller = self->controller;
    if (controller.connection_state == ConnectionState::CONNECTED ||
        controller.connection_state == ConnectionState::CONNECTING) {
        BoxHolder box(self->_create_message_box(
            QMessageBox::Question, controller.text(QStringLiteral("dialog.local_preferred.title")),
            controller.text(QStringLiteral("dialog.local_preferred.vpn_connected"))));
        QPushButton* continue_button = box->addButton(
            controller.text(QStringLiteral("dialog.local_preferred.continue")), QMessageBox::AcceptRole);
        box->addButton(controller.text(QStringLiteral("dialog.local_preferred.cancel")),
                       QMessageBox::RejectRole);
        box->exec();
        if (!self || !box || box->clickedButton() != continue_button) co_return;
        auto disconnecting = controller.disconnect();
        co_await std::move(disconnecting);
        if (!self) co_return;
    }
    self->_clear_local_preferred_status();
    self->_local_preferred_running = true;
    self->_refresh_local_preferred_buttons();

    bool success = false;
    std::exception_ptr failure;
    try {
        auto running = controller.run_local_preferred();
        co_await std::move(running);
        success = true;
    } catch (const OperationCancelled&) {
        // Stopped by the cancel button: no message.
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;

    // Whatever ends the ending, the flag and the buttons are reset before the error goes on.
    std::exception_ptr escaped;
    try {
        const QString title = controller.text(QStringLiteral("dialog.local_preferred.title"));
        if (success) {
            try {
                self->_finish_local_preferred_progress();
                const QString text =
                    controller.text(QStringLiteral("dialog.local_preferred.success_replaced"));
                self->local_preferred_progress->set_full_text(text);
                BoxHolder box(self->_create_message_box(QMessageBox::Information, title, text));
                box->setStandardButtons(QMessageBox::Ok);
                box->exec();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure && self) {
            BoxHolder box(self->_create_message_box(QMessageBox::Warning, title, error_text(failure)));
            box->setStandardButtons(QMessageBox::Ok);
            box->exec();
        }
    } catch (...) {
        escaped = std::current_exception();
    }
    if (self) {
        self->_local_preferred_running = false;
        self->_refresh_local_preferred_buttons();
        if (success) self->_clear_local_preferred_status();
    }
    if (escaped) std::rethrow_exception(escaped);
}

QMessageBox* SettingsDialog::_create_message_box(QMessageBox::Icon icon, const QString& title,
                                                 const QString& text) {
    auto* box = new NarrowMessageBox(this);
    box->setIcon(icon);
    box->setWindowTitle(title);
    // The text may be an error's own message, from outside: never markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setMinimumWidth(0);
    box->setMaximumWidth(MESSAGE_BOX_MAX_WIDTH);
    box->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        label->setWordWrap(true);
        label->setMinimumWidth(0);
        label->setMaximumWidth(240);
    }
    if (QLayout* layout = box->layout()) layout->setSizeConstraint(QLayout::SetFixedSize);
    box->setStyleSheet(QString::fromLatin1(MESSAGE_BOX_STYLE));
    return box;
}

void SettingsDialog::_handle_local_preferred_progress(const QString& message) {
    if (message.contains(QString::fromUtf8(LATENCY_STAGE_PHRASE))) {
        _start_local_preferred_stage(controller.text(QStringLiteral("status.local_preferred.latency_stage")),
                                     60);
    } else if (message.contains(QString::fromUtf8(DOWNLOAD_STAGE_PHRASE))) {
        _start_local_preferred_stage(controller.text(QStringLiteral("status.local_preferred.download_stage")),
                                     480);
    } else if (_is_local_preferred_speed_complete(message)) {
        _finish_local_preferred_progress();
    } else if (local_preferred_progress_bar->isHidden()) {
        local_preferred_progress->set_full_text(message);
    }
}

bool SettingsDialog::_is_local_preferred_speed_complete(const QString& message) {
    return message.toLower().contains(QStringLiteral("result.csv")) ||
           message.contains(QString::fromUtf8("完整测速结果已写入")) ||
           message.contains(QString::fromUtf8("测速结果已写入"));
}

void SettingsDialog::_start_local_preferred_stage(const QString& text, int total_seconds) {
    _local_preferred_stage_total = std::max(1, total_seconds);
    _local_preferred_stage_elapsed = 0;
    local_preferred_progress->set_full_text(text);
    local_preferred_progress_bar->setValue(0);
    local_preferred_progress_bar->show();
    local_preferred_timer->start(1000);
}

void SettingsDialog::_tick_local_preferred_progress() {
    if (_local_preferred_stage_total <= 0) {
        local_preferred_timer->stop();
        return;
    }
    _local_preferred_stage_elapsed += 1;
    const int percent = std::min(98, _local_preferred_stage_elapsed * 100 / _local_preferred_stage_total);
    local_preferred_progress_bar->setValue(percent);
}

void SettingsDialog::_finish_local_preferred_progress() {
    local_preferred_timer->stop();
    local_preferred_progress_bar->show();
    local_preferred_progress_bar->setValue(100);
}

void SettingsDialog::_build_about_and_tips_pages() {
    const auto make_label = [](QWidget* page, const QString& object_name) {
        auto* layout = new QVBoxLayout(page);
        layout->setSpacing(16);
        auto* label = new QLabel(page);
        label->setObjectName(object_name);
        label->setWordWrap(true);
        label->setOpenExternalLinks(true);
        label->setTextFormat(Qt::RichText);
        label->setTextInteractionFlags(Qt::TextBrowserInteraction);
        layout->addWidget(label);
        layout->addStretch(1);
        return label;
    };
    about_label = make_label(about_page, QStringLiteral("aboutContent"));
    tips_label = make_label(tips_page, QStringLiteral("tipsContent"));
    // A page gets its size only when it is the current one: the markup is fitted then.
    about_page->installEventFilter(this);
    tips_page->installEventFilter(this);
}

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == about_page || watched == tips_page) &&
        (event->type() == QEvent::Show || event->type() == QEvent::Resize)) {
        if (watched == about_page) {
            _fit_page_markup(about_label, _build_about_html());
        } else {
            _fit_page_markup(tips_label, _build_tips_html());
        }
    }
    return QDialog::eventFilter(watched, event);
}

void SettingsDialog::_fit_page_markup(QLabel* label, const QString& markup) {
    const QWidget* page = label->parentWidget();
    static const QRegularExpression FONT_SIZE(QStringLiteral("font-size:(\\d+)px"));
    const QRegularExpressionMatch size = FONT_SIZE.match(markup);
    if (!page->isVisible() || !size.hasMatch()) {
        label->setText(markup);
        return;
    }
    const QMargins margins = page->layout()->contentsMargins();
    const int width = page->width() - margins.left() - margins.right();
    const int height = page->height() - margins.top() - margins.bottom();
    for (int px = size.captured(1).toInt();; --px) {
        QString fitted = markup;
        fitted.replace(size.capturedStart(1), size.capturedLength(1), QString::number(px));
        if (label->text() != fitted) label->setText(fitted);
        if (px <= PAGE_TEXT_SMALLEST_PX || label->heightForWidth(width) <= height) return;
    }
}

QString SettingsDialog::_build_about_html() const {
    const PageLanguage language = page_language(controller);
    const bool persian = language == PageLanguage::Persian;
    // A label in the page's language, from its English, Chinese and Persian texts.
    const auto label = [language](const QString& english, const QString& chinese, const QString& farsi) {
        return language == PageLanguage::Chinese   ? chinese
               : language == PageLanguage::Persian ? farsi
                                                   : english;
    };
    const struct {
        QString label;
        QString address;
    } links[] = {
        {label(QStringLiteral("More versions:"), QStringLiteral("更多版本见："),
               QStringLiteral("نسخه\u200Cهای بیشتر:")),
         OFFICIAL_WEBSITE_URL},
        {label(QStringLiteral("Telegram:"), QStringLiteral("Telegram："), QStringLiteral("تلگرام:")),
         TELEGRAM_GROUP_URL},
        {label(QStringLiteral("YouTube:"), QStringLiteral("YouTube："), QStringLiteral("یوتیوب:")),
         YOUTUBE_CHANNEL_URL},
        {label(QStringLiteral("GitHub:"), QStringLiteral("GitHub："), QStringLiteral("گیت\u200Cهاب:")),
         GITHUB_ORG_URL},
    };
    const QString row = QStringLiteral("<div style=\"margin-bottom: 10px;\">");
    QString html = QStringLiteral("<div style=\"font-size:16px; line-height:1.95; color:#111827;\">") + row +
                   label(QStringLiteral("Version: "), QStringLiteral("版本号："), QStringLiteral("نسخه: ")) +
                   in_order(APP_VERSION, persian) + QStringLiteral("</div>");
    for (const auto& entry : links) {
        // The last row needs no room below it.
        html += (&entry == &links[std::size(links) - 1] ? QStringLiteral("<div>") : row) + entry.label +
                QStringLiteral(" ") + in_order(link(entry.address), persian) + QStringLiteral("</div>");
    }
    return html + QStringLiteral("</div>");
}

QString SettingsDialog::_build_tips_html() const {
    QStringList lines;
    switch (page_language(controller)) {
        case PageLanguage::Chinese:
            lines = {
                QStringLiteral("个人和账户都有请求次数限额，每天北京时间早上8点重置。"),
                QStringLiteral("账户超额后会自动重新获取可用账户，不需要操作。"),
                QStringLiteral("个人使用量超过后等10分钟可以重置，不用担心。"),
                QStringLiteral("本地优选是不会占用额度的，请放心。"),
                QStringLiteral("服务器节点是根据速度来排序的，不要只看延迟"),
                QStringLiteral("关于节点的国家，请见：") + link(country_help_url()),
            };
            break;
        case PageLanguage::Persian:
            lines = {
                QStringLiteral(
                    "مصرف شخصی و حساب هر دو محدودیت تعداد درخواست دارند و هر روز ساعت ۸ صبح به وقت "
                    "پکن بازنشانی می\u200Cشوند."),
                QStringLiteral(
                    "اگر حساب از حد بگذرد، برنامه به\u200Cصورت خودکار حساب قابل استفاده جدید دریافت "
                    "می\u200Cکند و نیازی به اقدام شما نیست."),
                QStringLiteral(
                    "اگر مصرف شخصی از حد بگذرد، پس از ۱۰ دقیقه می\u200Cتوانید آن را بازنشانی کنید؛ "
                    "نگران نباشید."),
                QStringLiteral("بهینه\u200Cسازی محلی هیچ سهمیه\u200Cای مصرف نمی\u200Cکند، با خیال راحت از آن "
                               "استفاده کنید."),
                QStringLiteral("نودهای سرور بر اساس سرعت مرتب شده\u200Cاند؛ فقط به تأخیر نگاه نکنید."),
                QStringLiteral("برای کشور نودها ببینید: ") + in_order(link(country_help_url()), true),
            };
            break;
        case PageLanguage::English:
            lines = {
                QStringLiteral(
                    "Both personal and account request counts have limits, resetting every day at 8:00 AM "
                    "Beijing time."),
                QStringLiteral(
                    "After an account exceeds the limit, the app automatically fetches an available "
                    "account. No action is needed."),
                QStringLiteral(
                    "When personal usage exceeds the limit, wait 10 minutes and reset it. Do not worry."),
                QStringLiteral("Local preferred IP does not consume quota, so you can use it safely."),
                QStringLiteral("Server nodes are sorted by speed; do not judge only by latency."),
                QStringLiteral("For node countries, see: ") + link(country_help_url()),
            };
            break;
    }
    QString body;
    for (const QString& line : lines) {
        body += QStringLiteral("<div style=\"margin: 0 0 6px 0; line-height: 1.55;\">") + line +
                QStringLiteral("</div>");
    }
    return QStringLiteral("<div style=\"font-size:16px; line-height:1.55; color:#111827;\">") + body +
           QStringLiteral("</div>");
}

}  // namespace mossgate
