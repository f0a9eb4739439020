// UpdateDialog: offers a newer version, downloads and verifies its installer, hands it over and ends the
// program.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>

#include "mossgate/async.h"
#include "mossgate/services/update_service.h"
#include "mossgate/ui/ui_guard.h"
#include "mossgate/ui/widgets/fitted_label.h"

class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;

namespace mossgate {

class AppController;

class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    explicit UpdateDialog(AppController& controller, QWidget* parent = nullptr);

    // Shows `info` ready to download and brings the dialog to the front; a running download goes on.
    void present(const UpdateInfo& info);

    // The rich-text summary; every value is escaped, so nothing the service sends reads as markup.
    QString _summary_html(const UpdateInfo& info) const;
    // A byte count as a short size text: "-", "512 B", "1.5 MB", ...
    static QString _format_size(qint64 value);
    // Progress of the running download: bytes so far and the expected total (0 when unknown).
    void _update_progress(qint64 downloaded, qint64 total);

    // The primary button: download, then install and exit; after a failure, the web site.
    void _on_action();
    // The secondary button: later (cancels a running download) or, for a required update, exit.
    void _on_secondary();

    AppController& controller;
    std::optional<UpdateInfo> info;
    std::optional<QString> downloaded_path;
    KeptTask _download_task;
    bool _required = false;
    bool _download_failed = false;

    QLabel* summary_label = nullptr;
    QLabel* changelog_title = nullptr;
    ElidedParagraph* changelog_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* progress_label = nullptr;
    QPushButton* secondary_button = nullptr;
    QPushButton* action_button = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    // Escape: a required update stays up (the user updates or exits); an optional one closes as by the
    // window's close button.
    void reject() override;

private:
    bool _download_running() const { return _download_task.exists() && !_download_task.is_done(); }
    QCoro::Task<> _run_download(UpdateInfo info, CancelToken token);
    void _show_failure(const QString& error_text);
    // 500 x 360, taller by what the progress bar and the status line take while they show, so that the
    // summary and the changelog keep their room.
    void _fit_height();

    bool closing_ = false;  // inside closeEvent, where the base's rejection is wanted
};

}  // namespace mossgate
