/*
 * Walks the user through an update: offer, download, then installation, or the web site after a
 * failure. Presenting an offer resets the state, and the primary button reads the failure flag and
 * the downloaded path to choose its next step. The download runs as a kept coroutine that reports
 * progress into the widgets and then sets the state for the next press. Each change to the
 * progress bar or status line must be followed by a height adjustment. The secondary button,
 * Escape and the window's close button meet in the close event, which requests the program's exit
 * or cancels a running download.
 */
#include "mossgate/ui/update_dialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "mossgate/base/logger.h"
#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/services/windows_utils.h"
#include "mossgate/ui/text_display.h"
#include "mossgate/ui/ui_guard.h"
#include "mossgate/ui/widgets/fitted_label.h"

namespace mossgate {

namespace {

constexpr int WIDTH = 500;
constexpr int HEIGHT = 360;
// The margins and the spacing serve both the layout and the sums in _fit_height; changing them
// here keeps the two in step.
constexpr int MARGIN_LEFT = 22;
constexpr int MARGIN_RIGHT = 22;
constexpr int SPACING = 12;

// The names after the # signs must match the object names set in the constructor, or those widgets
// lose their special look.
const QString STYLE_SHEET = QStringLiteral(
    "QDialog { background: #f7f8fa; }"
    "QLabel { color: #334155; font-size: 15px; }"
    "QLabel#updateChangelogTitle { color: #0f172a; font-size: 16px; font-weight: 700; }"
    "QPushButton { min-height: 34px; padding: 6px 16px; border-radius: 12px; border: 1px solid #dbe1e8;"
    " background: white; color: #111827; }"
    "QPushButton:hover { background: #eef5ff; border-color: #93c5fd; }"
    "QPushButton#updatePrimaryButton { border-color: #60a5fa;"
    " background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #7ab2ff, stop:1 #3b82f6);"
    " color: #111827; font-weight: 700; }"
    "QPushButton#updatePrimaryButton:hover { border-color: #3b82f6;"
    " background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #93c5fd, stop:1 #60a5fa); }"
    "QPushButton#updatePrimaryButton:disabled { border-color: #dbe1e8; background: #e5e7eb; color: #94a3b8; }"
    "QProgressBar { border: 1px solid #dbe1e8; border-radius: 10px; background: white; text-align: center;"
    " min-height: 20px; }"
    "QProgressBar::chunk { border-radius: 9px;"
    " background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #7ab2ff, stop:1 #1677ff); }");

// Placeholder values for a rich-text line: whatever they hold shows as text.
TextArgs escaped(const QString& name, const QString& value) {
    return TextArgs{{name, value.toHtmlEscaped()}};
}

// Gives the task starter an already finished flow to run when the dialog is gone.
QCoro::Task<> no_download() {
    co_return;
}

}  // namespace

// Builds the widgets without their texts; present fills those in each time, so they follow the
// controller's current wording.
UpdateDialog::UpdateDialog(AppController& controller_in, QWidget* parent)
    : QDialog(parent), controller(controller_in) {
    if (parent != nullptr) setWindowIcon(parent->windowIcon());
    setModal(true);
    setFixedSize(WIDTH, HEIGHT);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(MARGIN_LEFT, 20, MARGIN_RIGHT, 18);
    layout->setSpacing(SPACING);

    summary_label = new QLabel(this);
    summary_label->setWordWrap(true);
    summary_label->setTextFormat(Qt::RichText);

    changelog_title = new QLabel(this);
    changelog_title->setObjectName(QStringLiteral("updateChangelogTitle"));

    // The changes come from the service: plain text, never markup. They take the room the summary leaves,
    // and a list longer than that ends in an ellipsis, the whole of it in the tool tip.
    changelog_label = new ElidedParagraph(this);
    changelog_label->setTextInteractionFlags(Qt::TextSelectableByMouse);

    progress_bar = new QProgressBar(this);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->hide();

    // Shows the installer's path, which comes from the service's download address.
    progress_label = new QLabel(QString(), this);
    progress_label->setWordWrap(true);
    progress_label->setTextFormat(Qt::PlainText);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 4, 0, 0);
    buttons->setSpacing(10);
    buttons->addStretch(1);
    secondary_button = new QPushButton(this);
    action_button = new QPushButton(this);
    action_button->setObjectName(QStringLiteral("updatePrimaryButton"));
    buttons->addWidget(secondary_button);
    buttons->addWidget(action_button);
    connect(secondary_button, &QPushButton::clicked, this, [this] { _on_secondary(); });
    connect(action_button, &QPushButton::clicked, this, [this] { _on_action(); });

    layout->addWidget(summary_label);
    layout->addWidget(changelog_title);
    layout->addWidget(changelog_label);
    layout->addWidget(progress_bar);
    layout->addWidget(progress_label);
    layout->addStretch(1);
    layout->addLayout(buttons);

    setStyleSheet(STYLE_SHEET);
    // The bar is hidden and the status line empty at this point, so this hides the status label
    // and sets the base size.
    _fit_height();
}

void UpdateDialog::present(const UpdateInfo& info_in) {
    // The member copy is what a later press of the primary button downloads; the caller's object
    // need not outlive this call.
    info = info_in;
    // Together with clearing _download_failed, this turns the primary button back into a download
    // button.
    downloaded_path.reset();
    _required = info_in.required;
    _download_failed = false;

    setWindowTitle(controller.text(QStringLiteral("update.title")));
    changelog_title->setText(controller.text(QStringLiteral("update.changelog")));
    summary_label->setText(_summary_html(info_in));
    changelog_label->set_full_text(info_in.changelog.isEmpty()
                                       ? controller.text(QStringLiteral("update.empty_changelog"))
                                       : info_in.changelog);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->hide();
    progress_label->clear();
    // _show_failure may have left an error message here, which clearing the text does not remove.
    progress_label->setToolTip(QString());
    action_button->setEnabled(true);
    action_button->setText(controller.text(QStringLiteral("update.button.update")));
    secondary_button->setEnabled(true);
    secondary_button->setText(controller.text(_required ? QStringLiteral("update.button.exit")
                                                        : QStringLiteral("update.button.later")));
    _fit_height();
    // Changing the flags hides a visible window; it is shown again below.
    setWindowFlag(Qt::WindowCloseButtonHint, !_required);
    show();
    raise();
    activateWindow();
}

QString UpdateDialog::_summary_html(const UpdateInfo& info_in) const {
    // A missing date shows as a dash, the same mark _format_size gives for an unknown size.
    const QString date = info_in.release_date.isEmpty() ? QStringLiteral("-") : info_in.release_date;
    return QStringLiteral("<div style=\"line-height:1.8;\"><div><b>") +
           controller.text(info_in.required ? QStringLiteral("update.required")
                                            : QStringLiteral("update.optional")) +
           QStringLiteral("</b></div><div>") +
           controller.text(QStringLiteral("update.current_version"),
                           escaped(QStringLiteral("version"), APP_VERSION)) +
           QStringLiteral("</div><div>") +
           controller.text(QStringLiteral("update.latest_version"),
                           escaped(QStringLiteral("version"), info_in.version)) +
           QStringLiteral("</div><div>") +
           controller.text(QStringLiteral("update.release_date"), escaped(QStringLiteral("date"), date)) +
           QStringLiteral("</div><div>") +
           controller.text(QStringLiteral("update.file_size"),
                           escaped(QStringLiteral("size"), _format_size(info_in.file_size))) +
           QStringLiteral("</div></div>");
}

// Divides by 1024 until the value drops below 1024 or the units run out: 1536 bytes become 1.5 KB.
QString UpdateDialog::_format_size(qint64 value) {
    if (value <= 0) return QStringLiteral("-");
    double size = static_cast<double>(value);
    static const char* const UNITS[] = {"B", "KB", "MB", "GB"};
    for (int i = 0; i < 4; ++i) {
        const QString unit = QString::fromLatin1(UNITS[i]);
        // The last unit takes whatever is left, so 5 * 1024^4 bytes read as 5120.0 GB.
        if (size < 1024 || i == 3) {
            if (i == 0) return QStringLiteral("%1 B").arg(static_cast<qint64>(size));
            // Tenths, an exact half to the even digit.
            const double tenths = std::nearbyint(size * 10);
            // 1280 bytes are 1.25 KB, or 12.5 tenths, which round to 12 and read 1.2 KB; 1792
            // bytes give 17.5 tenths, then 18, and read 1.8 KB.
            return QStringLiteral("%1 %2").arg(QString::number(tenths / 10, 'f', 1), unit);
        }
        size /= 1024;
    }
    return QStringLiteral("-");
}

void UpdateDialog::_update_progress(qint64 downloaded, qint64 total) {
    progress_bar->show();
    if (total > 0) {
        const double quotient = static_cast<double>(downloaded) * 100 / static_cast<double>(total);
        // Truncation keeps 100 for a complete download: 999 of 1000 bytes are 99.9 and show as 99.
        // The clamp covers a count beyond the announced total and bounds the value before the
        // cast.
        const int percent = static_cast<int>(std::clamp(std::trunc(quotient), 0.0, 100.0));
        progress_bar->setRange(0, 100);
        progress_bar->setValue(percent);
        progress_label->setText(
            controller.text(QStringLiteral("update.status.downloading"),
                            TextArgs{{QStringLiteral("downloaded"), _format_size(downloaded)},
                                     {QStringLiteral("total"), _format_size(total)},
                                     {QStringLiteral("percent"), percent}}));
    } else {
        // An equal minimum and maximum of zero turns the bar into Qt's busy indicator. Every later
        // state must set the range back to 0 to 100 before its value can show.
        progress_bar->setRange(0, 0);
        progress_label->setText(
            controller.text(QStringLiteral("update.status.downloading"),
                            TextArgs{{QStringLiteral("downloaded"), _format_size(downloaded)},
                                     {QStringLiteral("total"), QStringLiteral("?")},
                                     {QStringLiteral("percent"), 0}}));
    }
    // The status line wraps, so a longer text can need another row.
    _fit_height();
}

void UpdateDialog::_fit_height() {
    // An empty status line takes no room (not even the spacing above it): the height of the rest stays
    // the same in every state.
    progress_label->setVisible(!progress_label->text().isEmpty());
    int extra = 0;
    // isHidden tells whether the widget itself was hidden, whereas isVisible would be false for
    // every child until the dialog shows; present measures before it calls show.
    if (!progress_bar->isHidden()) extra += progress_bar->sizeHint().height() + SPACING;
    // The wrapped text is measured at the width between the margins, 500 - 22 - 22 = 456 pixels.
    if (!progress_label->isHidden())
        extra += progress_label->heightForWidth(WIDTH - MARGIN_LEFT - MARGIN_RIGHT) + SPACING;
    setFixedSize(WIDTH, HEIGHT + extra);
}

void UpdateDialog::_on_action() {
    // What escapes the installer or web-site hand-over is reported like any escapee of a slot; the dialog
    // keeps its state, so a new press tries again.
    try {
        // A failure is tested first and lasts until the next present, so until then each press
        // opens the web site and no download starts.
        if (_download_failed) {
            windows_utils::open_url(OFFICIAL_WEBSITE_URL);
            return;
        }
        if (downloaded_path) {
            // The installer is launched before the exit is requested: if the launch throws, the
            // program keeps running and the path stays for another press.
            controller.launch_update_installer(*downloaded_path);
            emit controller.request_exit();
            return;
        }
    } catch (const std::exception&) {
        log_unhandled_exception(std::current_exception());
        return;
    }
    // Nothing has been presented yet, so there is nothing to download.
    if (!info) return;
    // One download at a time, also after a new presentation enabled the button again.
    if (_download_running()) return;

    // _run_download enables the buttons again when it ends with a path, a cancellation or a
    // standard exception.
    action_button->setEnabled(false);
    // A required update can still be declined by exiting while it downloads.
    if (!_required) secondary_button->setEnabled(false);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->show();
    _fit_height();

    // The download works on its own copy, so presenting another update meanwhile does not change
    // what is being fetched.
    const UpdateInfo wanted = *info;
    const QPointer<UpdateDialog> self(this);
    _download_task = start_kept([self, wanted](CancelToken token) -> QCoro::Task<> {
        // The dialog lives as long as the program; should it go first, the download is not started.
        if (!self) return no_download();
        // The coroutine takes both arguments by value and so does not depend on this lambda's
        // captures once it is suspended.
        return self->_run_download(wanted, std::move(token));
    });
}

QCoro::Task<> UpdateDialog::_run_download(UpdateInfo wanted, CancelToken token) {
    // Survives the dialog's destruction during the await; no member may be touched afterwards
    // until this has been checked.
    const QPointer<UpdateDialog> self(this);
    // Identifies this run, for the comparison with the stored handle after the await.
    CancelNotifier* const own_task = token.notifier();
    std::optional<QString> path;
    std::optional<QString> error_text;
    bool cancelled = false;
    try {
        auto downloading = controller.download_update(
            std::move(wanted),
            [self](qint64 downloaded, qint64 total) {
                // Progress can arrive after the dialog has gone, so the callback checks the weak
                // pointer on each call.
                if (self) self->_update_progress(downloaded, total);
            },
            token);
        path = co_await std::move(downloading);
    } catch (const OperationCancelled&) {
        // Only noted here: the dialog is put back in order first, and the cancellation is thrown
        // again below so that the task still ends as cancelled.
        cancelled = true;
    } catch (const std::exception& error) {
        error_text = QString::fromUtf8(error.what());
    }
    if (!self) {
        // Without a dialog there is nothing to restore, but a cancellation must still reach
        // whoever awaits the task.
        if (cancelled) throw OperationCancelled();
        co_return;
    }
    // The handle is dropped only if it still belongs to this run, so a newer task would keep its
    // own. Doing this before the widgets change lets the next press start without being taken for
    // a second download.
    if (_download_task.exists() && _download_task.token().notifier() == own_task) _download_task = KeptTask();

    if (path) {
        // From here on the primary button installs instead of downloading.
        downloaded_path = *path;
        // A download of unknown size left the bar in its busy range, where a value of 100 would
        // not show.
        progress_bar->setRange(0, 100);
        progress_bar->setValue(100);
        progress_label->setText(controller.text(QStringLiteral("update.status.ready"),
                                                TextArgs{{QStringLiteral("path"), *path}}));
        action_button->setEnabled(true);
        action_button->setText(controller.text(QStringLiteral("update.button.install")));
        secondary_button->setEnabled(true);
        _fit_height();
    } else if (cancelled) {
        progress_bar->setRange(0, 100);
        progress_bar->setValue(0);
        progress_label->clear();
        // The offer and the button's text were not changed by the download, so another press
        // simply starts it again.
        action_button->setEnabled(true);
        secondary_button->setEnabled(true);
        _fit_height();
        throw OperationCancelled();
    } else {
        _show_failure(error_text.value_or(QString()));
    }
}

// Gives both buttons new roles: the primary one leads to the web site and the secondary one
// finishes. _on_action and _on_secondary follow _download_failed, so the flag and the two texts
// must change together.
void UpdateDialog::_show_failure(const QString& error_text) {
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->hide();
    _download_failed = true;
    progress_label->setText(controller.text(QStringLiteral("update.status.failed")));
    action_button->setEnabled(true);
    action_button->setText(controller.text(QStringLiteral("update.button.website")));
    secondary_button->setEnabled(true);
    secondary_button->setText(controller.text(QStringLiteral("update.button.done")));
    // The status line shows only the general failure text; the error's own words go into the tool
    // tip, kept plain in case they look like markup.
    if (!error_text.isEmpty()) progress_label->setToolTip(text_display::plain_tool_tip(error_text));
    _fit_height();
}

void UpdateDialog::_on_secondary() {
    if (_download_failed) {
        // Finishing after a failed required update still ends the program; a failed optional one
        // only closes the dialog.
        if (_required) emit controller.request_exit();
        close();
        return;
    }
    if (_required) {
        emit controller.request_exit();
        close();
        return;
    }
    // An optional download disables this button, but present enables it again while the download
    // goes on; a press then cancels it.
    if (_download_running()) _download_task.cancel();
    close();
}

void UpdateDialog::closeEvent(QCloseEvent* event) {
    // A required update asks for the program's exit instead of cancelling the download here.
    if (_required) {
        emit controller.request_exit();
    } else if (_download_running()) {
        _download_task.cancel();
    }
    // QDialog's close event calls the virtual reject. The flag lets that call through to the base;
    // without it a required update would refuse to close, and an optional one would call close
    // again from inside its own close event.
    closing_ = true;
    QDialog::closeEvent(event);
    closing_ = false;
}

void UpdateDialog::reject() {
    if (closing_) {
        QDialog::reject();
        return;
    }
    if (_required) return;
    // Going through close rather than the base's reject makes Escape run closeEvent, which cancels
    // a running download.
    close();
}

}  // namespace mossgate
