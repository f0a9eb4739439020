// MainWindow: the program's one window. The left panel holds the menu button, the synchronisation capsule,
// the power button, the route and proxy toggles and the summary of the selected node; the right panel the
// advertisement carousel above the grid of node cards. It reads the controller, refreshes itself from the
// controller's signals, hands every user action to the controller and lives on in the system tray when
// closing is set to hide it there.
#pragma once

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "mossgate/async.h"
#include "mossgate/json.h"
#include "mossgate/ui/node_grid.h"
#include "mossgate/ui/ui_guard.h"
#include "mossgate/ui/widgets/ad_carousel.h"
#include "mossgate/ui/widgets/animated_button.h"
#include "mossgate/ui/widgets/fitted_label.h"
#include "mossgate/ui/widgets/flag_icons.h"
#include "mossgate/ui/widgets/glyphs.h"
#include "mossgate/ui/widgets/segmented_toggle.h"
#include "mossgate/ui/widgets/sync_status_capsule.h"

namespace mossgate {

class AppController;
class SettingsDialog;
class UpdateDialog;

struct MainWindowOptions {
    // Whether the desktop offers a system tray; asked once, while the window is built.
    std::function<bool()> tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // How long a personal-quota alert waits before its box opens.
    int quota_alert_delay_ms = 250;
    // The flag provider's seams (download address and fetcher).
    FlagIconProvider::Options flag_options = FlagIconProvider::Options();
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    using Options = MainWindowOptions;

    static constexpr int WIDTH = 968;
    static constexpr int HEIGHT = 636;
    static inline const QString DEFAULT_POWER_BACKGROUND =
        QStringLiteral("qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #eef2f6, stop:1 #d7dfe8)");

    // The program icon, "icon.ico" in the install folder's "docs"; a null icon when the file is missing or
    // gives no picture.
    static QIcon load_app_icon(const QString& workspace);

    // `controller` must outlive the window. The window is built but not shown.
    explicit MainWindow(AppController& controller, Options options = Options());
    ~MainWindow() override;

    // ---- View refresh -------------------------------------------------------------------------------------
    void refresh_text();
    void refresh_state();
    void refresh_nodes();
    void refresh_connection(const QString& value);
    void refresh_sync_status(const QString& value);
    void refresh_ads();
    void refresh_selected_summary();
    // The power button's background for a connection state; the grey default for anything else.
    static QString power_background_for(const QString& value);
    // Sets the latency button's caption at the largest font size up to the window sheet's that fits the
    // button's fixed width, elided only when even the smallest size does not fit; a caption shown smaller or
    // elided is the button's tool tip too.
    void _fit_latency_caption(const QString& caption);

    // ---- Styles -------------------------------------------------------------------------------------------
    // Stores a new background when one is given and restyles the power button for its current size.
    void _update_power_button_style(const std::optional<QString>& background = std::nullopt);
    QString power_button_background() const;
    void _apply_soft_shadow(QWidget* widget, int blur, int y_offset, int alpha);
    void _apply_styles();

    // ---- Background tasks, timers and alerts
    // --------------------------------------------------------------- The three single-flight checks: a
    // trigger while the kept task still runs is dropped. Their errors end them quietly; the controller has
    // reported what the user needs to see.
    void schedule_update_check();
    void _retry_sync_from_capsule();
    void _schedule_usage_check();
    QCoro::Task<> _check_for_updates(QPointer<MainWindow> self, CancelToken token);
    QCoro::Task<> _retry_sync_now(CancelToken token);
    QCoro::Task<> _run_usage_check(CancelToken token);
    void _tick_traffic_limits();
    void _refresh_traffic_limit_ui();
    // Shows `message` in a warning box a quarter second later.
    void _show_personal_quota_alert(const QString& message);

    // ---- User actions and dialog creation -----------------------------------------------------------------
    // Inline handlers of the power button, the toggles, the latency button and the carousel: each starts its
    // controller flow as a task of its own, without a guard against a second start.
    void _on_power_clicked();
    void _on_route_changed(const QString& value);
    void _on_proxy_changed(const QString& value);
    void _on_latency_clicked();
    void _on_ad_clicked(const Json& ad);
    void _open_settings();
    void _node_clicked(const QString& fingerprint);
    // Asks for a node's manual address; a blank or cancelled answer changes nothing. The arguments are
    // copies: the card that sent them may be deleted while the input dialog runs its own loop.
    void _edit_address(QString fingerprint, QString current_value);
    // The dialogs are made on first use and kept for the window's life.
    SettingsDialog* _ensure_settings_dialog();
    UpdateDialog* _ensure_update_dialog();

    // ---- Tray and visibility ------------------------------------------------------------------------------
    void _setup_tray_icon();
    void _refresh_tray_menu();
    void _on_tray_toggle_requested();
    void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void show_main_window();
    void _quit_from_tray();

    AppController& controller;
    FlagIconProvider flag_provider;

    AnimatedButton* menu_button = nullptr;
    MenuGlyph* menu_glyph = nullptr;
    SyncStatusCapsule* sync_status_capsule = nullptr;
    QWidget* power_button_host = nullptr;
    AnimatedButton* power_button = nullptr;
    PowerGlyph* power_glyph = nullptr;
    SegmentedToggle* route_toggle = nullptr;
    SegmentedToggle* proxy_toggle = nullptr;
    QFrame* summary_frame = nullptr;
    FittedLabel* selected_country_label = nullptr;
    FlagLabel* selected_flag_label = nullptr;
    QLabel* selected_latency_label = nullptr;
    QWidget* latency_button_host = nullptr;
    AnimatedButton* latency_button = nullptr;
    AdCarousel* ad_carousel = nullptr;
    NodeGrid* node_grid = nullptr;
    QTimer* usage_check_timer = nullptr;
    QTimer* traffic_limit_timer = nullptr;

    // Children of the window once made; none until first use.
    SettingsDialog* settings_dialog = nullptr;
    UpdateDialog* update_dialog = nullptr;

    KeptTask _update_check_task;
    KeptTask _manual_sync_task;
    KeptTask _usage_check_task;

    QSystemTrayIcon* tray_icon = nullptr;
    QMenu* tray_menu = nullptr;
    QAction* tray_open_action = nullptr;
    QAction* tray_toggle_action = nullptr;
    QAction* tray_exit_action = nullptr;

    QString sync_status_state() const { return sync_status_state_; }
    bool force_close() const { return force_close_; }
    QIcon app_icon() const { return app_icon_; }

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    Options options_;
    bool force_close_ = false;
    QString sync_status_state_ = QStringLiteral("success");
    QIcon app_icon_;
    std::optional<QString> power_button_background_;
};

}  // namespace mossgate
