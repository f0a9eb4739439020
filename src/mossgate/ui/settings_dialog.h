// SettingsDialog: the settings window: general settings, the address modes with the preferred-address scan,
// About, Tips, and the usage of the account and of this program.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <optional>
#include <utility>

#include "mossgate/ui/ui_guard.h"
#include "mossgate/ui/ui_task.h"

class QCheckBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QWidget;

namespace mossgate {

class AppController;
class ElidedParagraph;
class LanguageSelector;
class RoundedProgressBar;
class SpinnerGlyph;

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    // A bar's fill, left colour then right colour.
    using ColorPair = std::pair<QString, QString>;

    // Built hidden; a parent lends the dialog its window icon.
    explicit SettingsDialog(AppController& controller, QWidget* parent = nullptr);

    // The current language's texts on every page.
    void refresh_text();
    // The saved switches on the check boxes (never reaching the controller), then the scan buttons and usage.
    void refresh_state();
    // Both usage cards from the controller's state; cheap, runs at least once a second.
    void refresh_usage();

    QString _build_about_html() const;
    QString _build_tips_html() const;
    // Shows the About or Tips markup at its own font size when its page holds it, else at the largest size
    // down to a floor that does; again whenever the page comes on screen or changes its size.
    void _fit_page_markup(QLabel* label, const QString& markup);

    static ColorPair _usage_progress_colors(std::optional<qint64> usage);
    static ColorPair _personal_usage_progress_colors(qint64 usage);
    static QString _format_usage_time(const std::optional<QString>& value);
    static bool _is_local_preferred_speed_complete(const QString& message);

    // Slots of the scan's run and cancel buttons: each press starts its flow through ui_task. A press while
    // a run is under way, also while it still disconnects, is refused.
    void _run_local_preferred();
    void _cancel_local_preferred();
    // Slot of the usage retry button: a forced fetch that may start the node resync.
    void _retry_usage_fetch();
    // The flows check `self` after every await and modal box: the dialog may be gone by then.
    static QCoro::Task<> _run_local_preferred_flow(QPointer<SettingsDialog> self);
    static QCoro::Task<> _cancel_local_preferred_flow(QPointer<SettingsDialog> self);
    static QCoro::Task<> _retry_usage_flow(AppController* controller);

    void _refresh_local_preferred_buttons();
    void _clear_local_preferred_status();
    void _handle_local_preferred_progress(const QString& message);
    void _start_local_preferred_stage(const QString& text, int total_seconds);
    void _tick_local_preferred_progress();
    void _finish_local_preferred_progress();
    // A narrow box without buttons, not yet shown.
    QMessageBox* _create_message_box(QMessageBox::Icon icon, const QString& title, const QString& text);

    AppController& controller;
    bool _local_preferred_running = false;
    int _local_preferred_stage_total = 0;
    int _local_preferred_stage_elapsed = 0;
    QTimer* local_preferred_timer = nullptr;
    QListWidget* menu_list = nullptr;
    QStackedWidget* stack = nullptr;
    QWidget* general_page = nullptr;
    QWidget* advanced_page = nullptr;
    QWidget* about_page = nullptr;
    QWidget* tips_page = nullptr;
    QWidget* usage_page = nullptr;
    LanguageSelector* language_selector = nullptr;
    QCheckBox* auto_latency_checkbox = nullptr;
    QCheckBox* close_to_tray_checkbox = nullptr;

    QCheckBox* sync_with_server_checkbox = nullptr;
    QCheckBox* manual_edit_checkbox = nullptr;
    QCheckBox* local_preferred_checkbox = nullptr;
    QPushButton* local_preferred_button = nullptr;
    QPushButton* cancel_local_preferred_button = nullptr;
    // The scan's status: the speed-test tool's own line, or a stage of the scan.
    ElidedParagraph* local_preferred_progress = nullptr;
    QProgressBar* local_preferred_progress_bar = nullptr;
    QHBoxLayout* local_preferred_buttons_row = nullptr;

    QLabel* about_label = nullptr;
    QLabel* tips_label = nullptr;

    QFrame* usage_card = nullptr;
    QLabel* usage_title_label = nullptr;
    SpinnerGlyph* usage_spinner = nullptr;
    QPushButton* usage_retry_button = nullptr;
    RoundedProgressBar* usage_progress_bar = nullptr;
    QLabel* usage_time_label = nullptr;
    QLabel* usage_value_label = nullptr;
    QFrame* personal_usage_card = nullptr;
    QLabel* personal_usage_title_label = nullptr;
    QLabel* personal_reset_wait_label = nullptr;
    QPushButton* personal_reset_button = nullptr;
    RoundedProgressBar* personal_usage_progress_bar = nullptr;
    QLabel* personal_usage_value_label = nullptr;

    QTimer* usage_refresh_timer = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The scan run started from this dialog; refuses a second one until it has ended.
    KeptTask local_preferred_task_;

    void _build_general_page();
    void _build_advanced_page();
    void _build_about_and_tips_pages();
    void _build_usage_page();
};

}  // namespace mossgate
