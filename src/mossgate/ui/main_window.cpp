/*
 * Builds the window's widgets in the constructor, then keeps them in step with the controller in
 * both directions. Controller signals run the refresh methods, which read the controller's current
 * values again instead of keeping a copy of the model. Clicks start controller coroutines through
 * ui_task, while node selection and address edits call the controller directly. Two repeating
 * timers start the usage check and redraw the countdown. A few values outlive a single call: the
 * last synchronisation state, the power button's background and the flag that decides whether
 * closing hides the window or lets it close.
 */
#include "mossgate/ui/main_window.h"

#include <QApplication>
#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QMessageBox>
#include <QVBoxLayout>
#include <algorithm>

#include "mossgate/async.h"
#include "mossgate/controller.h"
#include "mossgate/models.h"
#include "mossgate/text_utils.h"
#include "mossgate/ui/qt_translations.h"
#include "mossgate/ui/settings_dialog.h"
#include "mossgate/ui/style.h"
#include "mossgate/ui/text_display.h"
#include "mossgate/ui/ui_task.h"
#include "mossgate/ui/update_dialog.h"

namespace mossgate {

namespace {

// Set on the window and inherited by its children. The # selectors match the object names given in
// the constructor, so renaming one there without changing it here drops that widget's styling. The
// power button has no rule of its own here because _update_power_button_style writes one on the
// button itself.
const QString WINDOW_STYLE = QStringLiteral(
    "QMainWindow { background: #ffffff; }"
    "QWidget#centralRoot, QWidget#rightPanel { background: #ffffff; color: #0f172a; }"
    "QFrame#leftPanel { background: rgba(255, 255, 255, 0.98); border: 1px solid #d3dae4; border-radius: "
    "30px; }"
    "QLabel { font-size: 16px; color: #0f172a; background: transparent; }"
    "QLabel#countryTitle { font-size: 19px; font-weight: 700; padding-top: 0px; }"
    "QLabel#summaryLatency { font-size: 18px; font-weight: 700; }"
    "QPushButton { border: none; border-radius: 16px; padding: 10px 16px; background: rgba(255, 255, 255, "
    "0.96); "
    "font-size: 16px; color: #0f172a; }"
    "QPushButton#menuButton { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 "
    "#f8fbff); "
    "border: 1.5px solid #5a96ff; border-radius: 16px; color: #1f2937; font-size: 32px; font-weight: 700; }"
    "QPushButton#menuButton:hover { border-color: #5a96ff; background: #f8fbff; }"
    "QPushButton#latencyButton { border: 1px solid #d7dee8; border-radius: 12px; background: #eef2f6; "
    "font-size: 19px; font-weight: 600; padding: 1px 10px; }"
    "QFrame#detailCard { background: transparent; border: none; border-radius: 0px; }");

const QString TRAY_MENU_STYLE = QStringLiteral(
    "QMenu { background: white; border: 1px solid #dbe1e8; border-radius: 12px; padding: 6px; } "
    "QMenu::item { padding: 7px 16px; border-radius: 8px; font-size: 11px; } "
    "QMenu::item:selected { background: #e8f2ff; color: #1677ff; }");

const QString QUOTA_ALERT_STYLE = QStringLiteral(
    "QMessageBox { background: #f7f8fa; } QLabel { font-size: 15px; color: #334155; } "
    "QPushButton { min-height: 24px; min-width: 52px; padding: 2px 10px; border: 1px solid #dbe1e8; "
    "border-radius: 8px; background: white; }");

// %1 takes a colour. The label's own sheet outranks the window sheet, so its 17 px replaces the 18
// px given for #summaryLatency there.
const QString SUMMARY_LATENCY_STYLE = QStringLiteral("font-size: 17px; font-weight: 700; color: %1;");

// The latency button is 74 px wide with a 1 px border; the window sheet's 19 px caption fits none of the
// three languages in it, so the button's own sheet trims the padding and lowers the size until the caption
// fits.
constexpr int LATENCY_BUTTON_WIDTH = 74;
// Padding on each side of the caption. It is used both to measure the room and to fill %2 in the
// button's sheet, so the two stay equal.
constexpr int LATENCY_CAPTION_PADDING = 4;
constexpr int LATENCY_CAPTION_LARGEST = 19;
constexpr int LATENCY_CAPTION_SMALLEST = 11;
// %1 is the fitted font size and %2 the side padding: a caption fitted at 15 px gives "font-size:
// 15px; padding: 1px 4px;".
const QString LATENCY_BUTTON_FIT_STYLE =
    QStringLiteral("QPushButton#latencyButton { font-size: %1px; padding: 1px %2px; }");

// The left panel's width, its side margins, the menu button's width and the top bar's spacing: what remains
// of the top bar beside the menu button is the most the synchronisation capsule can take.
constexpr int LEFT_PANEL_WIDTH = 304;
constexpr int LEFT_PANEL_SIDE_MARGIN = 18;
constexpr int MENU_BUTTON_WIDTH = 48;
constexpr int TOP_BAR_SPACING = 10;
// 304 - 2 * 18 - 48 - 10 = 210 px.
constexpr int CAPSULE_MAXIMUM_WIDTH =
    LEFT_PANEL_WIDTH - 2 * LEFT_PANEL_SIDE_MARGIN - MENU_BUTTON_WIDTH - TOP_BAR_SPACING;

// A long country name in the summary's 112 px column shrinks to this size, then is elided.
constexpr int COUNTRY_SMALLEST_PX = 13;

constexpr int USAGE_CHECK_INTERVAL_MS = 60000;
// Counted from the end of the constructor; without this extra shot the timer's first check would
// come a full minute after the start.
constexpr int FIRST_USAGE_CHECK_DELAY_MS = 3000;

}  // namespace

// flag_provider is declared before options_, so it reads options.flag_options before the move
// empties `options`. Moving options_ ahead of it in the class would hand it moved-from values. The
// body creates the widgets first, then connects the controller's signals, then runs the refresh
// methods once, since those methods use the widgets without null checks.
MainWindow::MainWindow(AppController& controller_, Options options)
    : QMainWindow(nullptr),
      controller(controller_),
      flag_provider(controller_.paths, options.flag_options),
      options_(std::move(options)) {
    // Loaded before _setup_tray_icon runs, because the tray icon takes its picture from app_icon_.
    app_icon_ = load_app_icon(controller.paths.workspace);
    if (!app_icon_.isNull()) setWindowIcon(app_icon_);

    // The whole layout is worked out for this one size. A request to maximise can still come from
    // outside the title bar button, and changeEvent undoes it.
    setFixedSize(WIDTH, HEIGHT);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralRoot"));
    setCentralWidget(central);
    auto* root = new QHBoxLayout(central);
    // With these margins and the spacing below, the right panel gets 968 - 24 - 12 - 22 - 304 =
    // 606 px. Its own left margin of 4 leaves 602, which holds the 550 px carousel.
    root->setContentsMargins(24, 16, 12, 22);
    root->setSpacing(22);

    auto* left_panel = new QFrame(central);
    left_panel->setObjectName(QStringLiteral("leftPanel"));
    left_panel->setFixedWidth(LEFT_PANEL_WIDTH);
    auto* right_panel = new QWidget(central);
    right_panel->setObjectName(QStringLiteral("rightPanel"));
    // No stretch and top alignment let the left panel keep its own height, while the right panel
    // takes the remaining width.
    root->addWidget(left_panel, 0, Qt::AlignTop);
    root->addWidget(right_panel, 1);

    auto* left = new QVBoxLayout(left_panel);
    left->setContentsMargins(LEFT_PANEL_SIDE_MARGIN, 0, LEFT_PANEL_SIDE_MARGIN, 18);
    left->setSpacing(8);
    auto* right = new QVBoxLayout(right_panel);
    right->setContentsMargins(4, 0, 0, 0);
    right->setSpacing(14);

    // Top bar: menu button and synchronisation capsule.
    auto* top_bar = new QHBoxLayout();
    top_bar->setContentsMargins(0, 14, 0, 0);
    top_bar->setSpacing(TOP_BAR_SPACING);
    menu_button = new AnimatedButton(QString(), left_panel);
    menu_button->setObjectName(QStringLiteral("menuButton"));
    menu_button->setFixedSize(MENU_BUTTON_WIDTH, 38);
    auto* menu_layout = new QVBoxLayout(menu_button);
    menu_layout->setContentsMargins(0, 0, 0, 0);
    menu_layout->setSpacing(0);
    menu_glyph = new MenuGlyph(menu_button);
    menu_layout->addWidget(menu_glyph);
    connect(menu_button, &QPushButton::clicked, this, &MainWindow::_open_settings);
    sync_status_capsule = new SyncStatusCapsule(left_panel);
    // Its width follows its text up to the room beside the menu button; a longer text is fitted to that.
    sync_status_capsule->setMaximumWidth(CAPSULE_MAXIMUM_WIDTH);
    connect(sync_status_capsule, &SyncStatusCapsule::retry_requested, this,
            &MainWindow::_retry_sync_from_capsule);
    top_bar->addWidget(menu_button);
    top_bar->addWidget(sync_status_capsule);
    top_bar->addStretch(1);
    left->addLayout(top_bar);

    // Power button: placed by hand inside its host, so its bounce can change its geometry freely.
    power_button_host = new QWidget(left_panel);
    power_button_host->setFixedSize(208, 208);
    power_button = new AnimatedButton(QString(), power_button_host);
    power_button->setObjectName(QStringLiteral("powerButton"));
    // Centred by hand: (208 - 176) / 2 = 16 px on each side, which is also the room the button has
    // to grow before its host clips it.
    power_button->setGeometry(16, 16, 176, 176);
    connect(power_button, &QPushButton::clicked, this, &MainWindow::_on_power_clicked);
    // A changed size needs a new corner radius to keep the button round. The call passes no
    // background, so the stored one stays.
    power_button->set_geometry_change_callback([this] { _update_power_button_style(); });
    auto* power_layout = new QVBoxLayout(power_button);
    power_layout->setContentsMargins(0, 0, 0, 0);
    power_layout->setSpacing(0);
    power_glyph = new PowerGlyph(power_button);
    power_layout->addWidget(power_glyph);
    left->addWidget(power_button_host, 0, Qt::AlignHCenter);
    left->addSpacing(104);

    // The toggle starts out with the modes' text_of forms. refresh_text puts translated labels on
    // it before the constructor ends, and its `changed` value goes to the controller as it comes.
    route_toggle = new SegmentedToggle(text_of(RouteMode::RULES), text_of(RouteMode::GLOBAL), left_panel);
    connect(route_toggle, &SegmentedToggle::changed, this, &MainWindow::_on_route_changed);
    left->addWidget(route_toggle, 0, Qt::AlignHCenter);
    left->addSpacing(14);
    proxy_toggle = new SegmentedToggle(text_of(ProxyMode::PROXY), text_of(ProxyMode::TUN), left_panel);
    connect(proxy_toggle, &SegmentedToggle::changed, this, &MainWindow::_on_proxy_changed);
    left->addWidget(proxy_toggle, 0, Qt::AlignHCenter);
    left->addSpacing(4);

    // Summary of the selected node.
    summary_frame = new QFrame(left_panel);
    summary_frame->setObjectName(QStringLiteral("detailCard"));
    // The width is exactly the two 112 px columns. The rows need 48 + 6 + 48 = 102 px of the
    // height.
    summary_frame->setFixedSize(224, 118);
    auto* summary_layout = new QGridLayout(summary_frame);
    summary_layout->setContentsMargins(0, 0, 0, 0);
    summary_layout->setHorizontalSpacing(0);
    summary_layout->setVerticalSpacing(6);
    summary_layout->setColumnMinimumWidth(0, 112);
    summary_layout->setColumnMinimumWidth(1, 112);
    summary_layout->setRowMinimumHeight(0, 48);
    summary_layout->setRowMinimumHeight(1, 48);
    selected_country_label = new FittedLabel(COUNTRY_SMALLEST_PX, Qt::ElideRight, summary_frame);
    selected_country_label->set_full_text(QStringLiteral("-"));
    selected_country_label->setObjectName(QStringLiteral("countryTitle"));
    selected_country_label->setAlignment(Qt::AlignCenter);
    selected_country_label->setContentsMargins(0, 0, 0, 0);
    selected_flag_label = new FlagLabel(flag_provider, summary_frame, FlagLabel::Size{42, 30, 24});
    selected_flag_label->setObjectName(QStringLiteral("countryFlag"));
    selected_flag_label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    selected_latency_label = new QLabel(QStringLiteral("--"), summary_frame);
    selected_latency_label->setTextFormat(Qt::PlainText);
    selected_latency_label->setObjectName(QStringLiteral("summaryLatency"));
    selected_latency_label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    latency_button_host = new QWidget(summary_frame);
    latency_button_host->setFixedSize(86, 46);
    latency_button = new AnimatedButton(QString(), latency_button_host);
    latency_button->setObjectName(QStringLiteral("latencyButton"));
    // The 74 must equal LATENCY_BUTTON_WIDTH, from which _fit_latency_caption works out the
    // caption's room. The offsets centre the button in its host: (86 - 74) / 2 = 6 and (46 - 38) /
    // 2 = 4.
    latency_button->setGeometry(6, 4, 74, 38);
    connect(latency_button, &QPushButton::clicked, this, &MainWindow::_on_latency_clicked);
    _apply_soft_shadow(latency_button, 14, 3, 18);
    summary_layout->addWidget(selected_country_label, 0, 0, Qt::AlignCenter);
    summary_layout->addWidget(selected_flag_label, 0, 1, Qt::AlignHCenter | Qt::AlignVCenter);
    summary_layout->addWidget(latency_button_host, 1, 0, Qt::AlignCenter);
    summary_layout->addWidget(selected_latency_label, 1, 1, Qt::AlignCenter);
    left->addWidget(summary_frame, 0, Qt::AlignHCenter);

    _apply_soft_shadow(menu_button, 18, 4, 22);
    _apply_soft_shadow(power_button, 36, 12, 36);
    left->addStretch(1);

    // Right panel: the advertisement carousel above the node grid.
    ad_carousel = new AdCarousel(right_panel);
    ad_carousel->setFixedWidth(550);
    connect(ad_carousel, &AdCarousel::ad_clicked, this, &MainWindow::_on_ad_clicked);
    right->addWidget(ad_carousel, 0, Qt::AlignHCenter);
    node_grid = new NodeGrid(controller, flag_provider, right_panel);
    connect(node_grid, &NodeGrid::node_clicked, this, &MainWindow::_node_clicked);
    connect(node_grid, &NodeGrid::edit_requested, this, &MainWindow::_edit_address);
    right->addWidget(node_grid, 1);

    // These connections have the window as receiver, so Qt drops them when it is destroyed and the
    // longer-lived controller can go on emitting.
    connect(&controller, &AppController::language_changed, this, &MainWindow::refresh_text);
    connect(&controller, &AppController::nodes_changed, this, &MainWindow::refresh_nodes);
    connect(&controller, &AppController::ads_changed, this, &MainWindow::refresh_ads);
    connect(&controller, &AppController::state_changed, this, &MainWindow::refresh_state);
    connect(&controller, &AppController::connection_changed, this, &MainWindow::refresh_connection);
    // Connected in this order: one sync_finished starts the update check before the usage check.
    connect(&controller, &AppController::sync_finished, this, &MainWindow::schedule_update_check);
    connect(&controller, &AppController::sync_finished, this, &MainWindow::_schedule_usage_check);
    connect(&controller, &AppController::sync_status_changed, this, &MainWindow::refresh_sync_status);
    connect(&controller, &AppController::traffic_quota_changed, this, &MainWindow::_refresh_traffic_limit_ui);
    connect(&controller, &AppController::personal_quota_alert, this, &MainWindow::_show_personal_quota_alert);

    // Repeats for the window's life. A timeout that finds the previous check still running is
    // skipped by _schedule_usage_check.
    usage_check_timer = new QTimer(this);
    usage_check_timer->setInterval(USAGE_CHECK_INTERVAL_MS);
    connect(usage_check_timer, &QTimer::timeout, this, &MainWindow::_schedule_usage_check);
    usage_check_timer->start();
    traffic_limit_timer = new QTimer(this);
    // One second, the step at which the cooldown countdown in the capsule has to move.
    traffic_limit_timer->setInterval(1000);
    connect(traffic_limit_timer, &QTimer::timeout, this, &MainWindow::_tick_traffic_limits);
    traffic_limit_timer->start();

    _setup_tray_icon();
    refresh_text();
    refresh_state();
    refresh_nodes();
    refresh_ads();
    // Takes the state in its text_of form, the same form refresh_connection compares against. This
    // call also gives the power button its first style sheet.
    refresh_connection(text_of(controller.connection_state));
    _apply_styles();
    QTimer::singleShot(FIRST_USAGE_CHECK_DELAY_MS, this, &MainWindow::_schedule_usage_check);
}

MainWindow::~MainWindow() = default;

QIcon MainWindow::load_app_icon(const QString& workspace) {
    // QIcon keeps a path that yields no picture as a non-null icon without sizes: count that as no icon.
    const QIcon icon(QDir(workspace).filePath(QStringLiteral("docs/icon.ico")));
    return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

// ---- View refresh
// -------------------------------------------------------------------------------------------

void MainWindow::refresh_text() {
    // Qt's own texts (the OK of every message box) follow the language as the program's do.
    use_qt_translations(controller.current_language());
    // From here on the visible texts are fetched again in the current language. A new translated
    // text on this window needs a line here, or it keeps the old language until something else
    // redraws it.
    setWindowTitle(controller.text(QStringLiteral("app.title")));
    route_toggle->set_labels(controller.text(QStringLiteral("app.route.rules")),
                             controller.text(QStringLiteral("app.route.global")));
    proxy_toggle->set_labels(controller.text(QStringLiteral("app.proxy.proxy")),
                             controller.text(QStringLiteral("app.proxy.tun")));
    _fit_latency_caption(controller.text(QStringLiteral("app.latency")));
    // Passes the stored state back in, so the capsule's wording changes while the state it shows
    // does not.
    refresh_sync_status(sync_status_state_);
    refresh_selected_summary();
    // The ads themselves are unchanged; they are set again because the placeholder text is
    // translated.
    ad_carousel->set_ads(controller.ads, controller.text(QStringLiteral("app.ads.placeholder")));
    _refresh_tray_menu();
}

// Puts the toggles back to what the controller holds, whatever the user last clicked. The settings
// dialog is refreshed only once it has been created.
void MainWindow::refresh_state() {
    route_toggle->set_value(controller.state.route_mode, true);
    proxy_toggle->set_value(controller.state.proxy_mode, true);
    if (settings_dialog) settings_dialog->refresh_state();
    refresh_nodes();
    refresh_selected_summary();
}

void MainWindow::refresh_nodes() {
    node_grid->refresh_nodes();
    refresh_selected_summary();
    // The tray's connect entry is enabled only while a node is selected, so a changed node list
    // can change the menu too.
    _refresh_tray_menu();
}

QString MainWindow::power_background_for(const QString& value) {
    // The comparison is on text_of forms. A disconnected state matches none of the three branches
    // and gets the default.
    if (value == text_of(ConnectionState::CONNECTING))
        return QStringLiteral("qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fff8e8, stop:1 #ffe8b2)");
    if (value == text_of(ConnectionState::CONNECTED))
        return QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #7be3a1, stop:1 #2fbf71)");
    if (value == text_of(ConnectionState::ERROR))
        return QStringLiteral("qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fff1f2, stop:1 #ffd7db)");
    return DEFAULT_POWER_BACKGROUND;
}

void MainWindow::refresh_connection(const QString& value) {
    power_glyph->set_color(QStringLiteral("#111111"));
    _update_power_button_style(power_background_for(value));
    // Disabled while connecting, so a second click cannot start another toggle during the attempt.
    // The next state reported here enables it again.
    power_button->setEnabled(value != text_of(ConnectionState::CONNECTING));
    _refresh_tray_menu();
}

void MainWindow::refresh_sync_status(const QString& value) {
    // Stored before the cooldown test, so a state that arrives during a cooldown is remembered and
    // shown once the countdown ends. Callers may pass sync_status_state_ itself; assigning a
    // QString to itself changes nothing.
    sync_status_state_ = value;
    const qint64 cooldown = controller.rate_limit_remaining_seconds();
    // A running cooldown takes precedence over the synchronisation state. At 0 or below, the next
    // one-second tick falls through to the stored state without any signal being needed.
    if (cooldown > 0) {
        const QString countdown = AppController::format_countdown(cooldown);
        // The countdown stays whole however little room the sentence around it gets.
        sync_status_capsule->set_state(
            QStringLiteral("cooldown"),
            controller.text(QStringLiteral("traffic.cooldown"), {{QStringLiteral("time"), countdown}}),
            QString(), countdown);
        return;
    }
    sync_status_capsule->set_state(value, controller.text(QStringLiteral("sync.status.syncing")),
                                   controller.text(QStringLiteral("sync.status.failed")));
}

void MainWindow::refresh_ads() {
    ad_carousel->set_ads(controller.ads, controller.text(QStringLiteral("app.ads.placeholder")));
}

void MainWindow::refresh_selected_summary() {
    const std::optional<NodeRecord> node = controller.get_selected_node();
    // Without a selection the summary shows a dash, a plain white flag and a grey "--", so no data
    // of a formerly selected node stays visible.
    if (!node) {
        selected_country_label->set_full_text(QStringLiteral("-"));
        // The picture is cleared before the text is set. A label holds one kind of content at a
        // time, so clearing it afterwards would remove the flag character as well.
        selected_flag_label->setPixmap(QPixmap());
        selected_flag_label->setText(QString::fromUtf8("\U0001F3F3"));
        selected_latency_label->setText(QStringLiteral("--"));
        selected_latency_label->setStyleSheet(SUMMARY_LATENCY_STYLE.arg(QStringLiteral("#7f8c8d")));
        return;
    }
    selected_country_label->set_full_text(controller.country_display_name(*node));
    selected_flag_label->set_country_code(controller.effective_country_code(*node));
    const auto [text, color] = style::latency_text_and_color(node->latency_ms);
    selected_latency_label->setText(text);
    selected_latency_label->setStyleSheet(SUMMARY_LATENCY_STYLE.arg(color));
}

void MainWindow::_fit_latency_caption(const QString& caption) {
    // The 2 stands for the 1 px border on both sides: 74 - 2 - 2 * 4 = 64 px are left for the
    // text.
    const int room = LATENCY_BUTTON_WIDTH - 2 - 2 * LATENCY_CAPTION_PADDING;
    // Weight and size are set by hand to match the window sheet's 600 and 19 px. The first call
    // comes before _apply_styles, when the button's font does not carry them yet, and measuring
    // with a lighter font would give too small a width.
    QFont font = latency_button->font();
    font.setWeight(QFont::DemiBold);
    font.setPixelSize(LATENCY_CAPTION_LARGEST);
    const text_display::FittedText fitted =
        text_display::fit_line(caption, font, room, LATENCY_CAPTION_SMALLEST, Qt::ElideRight);
    latency_button->setText(fitted.text);
    // The empty string removes a tool tip left by a longer caption in the previous language.
    latency_button->setToolTip(fitted.shortened ? text_display::plain_tool_tip(caption) : QString());
    // The size goes through the style sheet because a font-size rule in the window sheet would
    // override one set with setFont.
    latency_button->setStyleSheet(
        LATENCY_BUTTON_FIT_STYLE.arg(fitted.font.pixelSize()).arg(LATENCY_CAPTION_PADDING));
}

// ---- Styles
// -------------------------------------------------------------------------------------------------

QString MainWindow::power_button_background() const {
    // Empty until a background is first stored; the default stands in until then.
    return power_button_background_.value_or(DEFAULT_POWER_BACKGROUND);
}

void MainWindow::_update_power_button_style(const std::optional<QString>& background) {
    // A call without a background, as made by the geometry callback, keeps the colours of the last
    // connection state.
    if (background) power_button_background_ = *background;
    // Half the shorter side makes a square button a circle: 176 px gives 88, and 158 px in
    // mid-bounce gives 79. The floor of 24 applies once the shorter side drops below 48 px.
    const int radius = std::max(24, std::min(power_button->width(), power_button->height()) / 2);
    const QString r = QString::number(radius);
    power_button->setStyleSheet(
        QStringLiteral("QPushButton#powerButton { background: ") + power_button_background() +
        QStringLiteral("; border: 5px solid rgba(255, 255, 255, 0.98); border-radius: ") + r +
        QStringLiteral("px; padding: 0;}QPushButton#powerButton:hover { border: 5px solid "
                       "rgba(255, 255, 255, 1.0); border-radius: ") +
        r + QStringLiteral("px; }"));
}

// The widget owns its effect and can hold one at a time, so a second call replaces the first
// shadow. `alpha` runs from 0 to 255; the values used here, 18 to 36, give a faint shadow.
void MainWindow::_apply_soft_shadow(QWidget* widget, int blur, int y_offset, int alpha) {
    auto* effect = new QGraphicsDropShadowEffect(widget);
    effect->setBlurRadius(blur);
    effect->setOffset(0, y_offset);
    effect->setColor(QColor(15, 23, 42, alpha));
    widget->setGraphicsEffect(effect);
}

void MainWindow::_apply_styles() {
    setStyleSheet(WINDOW_STYLE);
}

// ---- Timers and alerts
// --------------------------------------------------------------------------------------

void MainWindow::schedule_update_check() {
    if (is_running(_update_check_task)) return;
    // The task is kept in the member so that the test above can see it on the next trigger. The
    // window passes itself on as a QPointer because the check shows a dialog after a wait during
    // which the window may go away.
    _update_check_task = ui_task(this, [](QPointer<MainWindow> self, CancelToken token) {
        return self->_check_for_updates(self, std::move(token));
    });
}

void MainWindow::_retry_sync_from_capsule() {
    if (is_running(_manual_sync_task)) return;
    // The capsule's retry runs apart from the other two kept tasks, so a running update or usage
    // check does not block it.
    _manual_sync_task = ui_task(this, [](QPointer<MainWindow> self, CancelToken token) {
        return self->_retry_sync_now(std::move(token));
    });
}

void MainWindow::_schedule_usage_check() {
    if (is_running(_usage_check_task)) return;
    _usage_check_task = ui_task(this, [](QPointer<MainWindow> self, CancelToken token) {
        return self->_run_usage_check(std::move(token));
    });
}

// Once the await returns, the code uses only locals and parameters until `self` has been tested,
// because `this` may no longer exist by then. Anything added after the await must go through
// `self`.
QCoro::Task<> MainWindow::_check_for_updates(QPointer<MainWindow> self, CancelToken token) {
    AppController* target = &controller;
    try {
        auto checking = target->check_for_update();
        const std::optional<UpdateInfo> info = co_await std::move(checking);
        token.throw_if_cancelled();
        // An empty result ends the check without opening a dialog, and the update dialog is not
        // even created.
        if (!self || !info) co_return;
        self->_ensure_update_dialog()->present(*info);
    } catch (const std::exception&) {
        // The controller logs a failed check; a dialog that cannot be shown is dropped the same quiet way.
    }
}

QCoro::Task<> MainWindow::_retry_sync_now(CancelToken token) {
    AppController* target = &controller;
    try {
        // The token goes along into the synchronisation itself. No test follows the await because
        // nothing is done with the window afterwards.
        auto syncing = target->sync_now(true, token);
        co_await std::move(syncing);
    } catch (const std::exception&) {
        // The capsule shows the failure already and offers the retry again.
    }
}

QCoro::Task<> MainWindow::_run_usage_check(CancelToken token) {
    AppController* target = &controller;
    try {
        // This call takes no token, so cancellation is noticed here only after it has finished.
        auto checking = target->maybe_check_usage_limit();
        co_await std::move(checking);
        token.throw_if_cancelled();
    } catch (const std::exception&) {
        // A failed fetch is stored and shown on the usage page.
    }
}

void MainWindow::_tick_traffic_limits() {
    // The limits are brought up to date first, because the redraw below reads the remaining
    // cooldown from the controller.
    controller.refresh_traffic_limits();
    _refresh_traffic_limit_ui();
}

void MainWindow::_refresh_traffic_limit_ui() {
    // The state has not changed, but the remaining time may have, and refresh_sync_status works
    // out the countdown text afresh.
    refresh_sync_status(sync_status_state_);
    if (settings_dialog) settings_dialog->refresh_usage();
}

void MainWindow::_show_personal_quota_alert(const QString& message) {
    QPointer<MainWindow> self(this);
    // The timer lets the controller's signal return before the box opens; exec() runs its own
    // event loop and would otherwise hold up the emitter until the user answers. With `this` as
    // context, the shot is dropped if the window is destroyed first.
    QTimer::singleShot(options_.quota_alert_delay_ms, this, [self, message] {
        if (!self) return;
        QMessageBox box(self);
        box.setIcon(QMessageBox::Warning);
        box.setWindowTitle(self->controller.text(QStringLiteral("quota.personal.title")));
        // The message is shown literally, so characters such as < or & in it are not taken as
        // markup.
        box.setTextFormat(Qt::PlainText);
        box.setText(message);
        box.setStandardButtons(QMessageBox::Ok);
        box.setStyleSheet(QUOTA_ALERT_STYLE);
        box.exec();
    });
}

// ---- User actions
// -------------------------------------------------------------------------------------------

void MainWindow::_on_power_clicked() {
    // The bounce changes the button's geometry, which runs the callback from the constructor and
    // adjusts the corner radius along the way. The connection colours change later, when the
    // controller reports a new state.
    power_button->bounce(0.9);
    ui_task(this,
            [](QPointer<MainWindow> self, CancelToken) { return self->controller.toggle_connection(); });
}

void MainWindow::_on_route_changed(const QString& value) {
    // `value` is captured by copy, since the reference belongs to the signal and need not outlast
    // it. The toggle is not corrected here; refresh_state sets it from the controller's state.
    ui_task(this, [value](QPointer<MainWindow> self, CancelToken) {
        return self->controller.set_route_mode(value);
    });
}

void MainWindow::_on_proxy_changed(const QString& value) {
    ui_task(this, [value](QPointer<MainWindow> self, CancelToken) {
        return self->controller.set_proxy_mode(value);
    });
}

void MainWindow::_on_latency_clicked() {
    latency_button->bounce(0.9);
    ui_task(this, [](QPointer<MainWindow> self, CancelToken) { return self->controller.test_latency(); });
}

void MainWindow::_on_ad_clicked(const Json& ad) {
    // The ad is copied into the task, so a carousel that gets new ads in the meantime does not
    // affect it.
    ui_task(this,
            [ad](QPointer<MainWindow> self, CancelToken) { return self->controller.handle_ad_click(ad); });
}

void MainWindow::_open_settings() {
    menu_button->flash();
    SettingsDialog* dialog = _ensure_settings_dialog();
    // On a dialog that is already open, show() changes nothing, and the next two calls bring it to
    // the front and give it the focus.
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void MainWindow::_node_clicked(const QString& fingerprint) {
    controller.select_node(fingerprint);
}

void MainWindow::_edit_address(QString fingerprint, QString current_value) {
    const QPointer<MainWindow> self(this);
    bool accepted = false;
    const QString entered =
        QInputDialog::getText(this, controller.text(QStringLiteral("dialog.address_edit.title")),
                              controller.text(QStringLiteral("dialog.address_edit.label")), QLineEdit::Normal,
                              current_value, &accepted);
    // The input dialog runs its own loop: the window may have gone meanwhile.
    if (!self || !accepted) return;
    const QString address = strip(entered);
    if (address.isEmpty()) return;
    controller.set_manual_address(fingerprint, address);
}

SettingsDialog* MainWindow::_ensure_settings_dialog() {
    if (!settings_dialog) settings_dialog = new SettingsDialog(controller, this);
    return settings_dialog;
}

UpdateDialog* MainWindow::_ensure_update_dialog() {
    if (!update_dialog) update_dialog = new UpdateDialog(controller, this);
    return update_dialog;
}

// ---- Tray and visibility
// ------------------------------------------------------------------------------------

void MainWindow::_setup_tray_icon() {
    // Without a tray the pointers below stay null. _refresh_tray_menu then returns at once, and
    // closeEvent lets the window close instead of hiding it where no icon could bring it back.
    if (!options_.tray_available || !options_.tray_available()) return;
    tray_icon = new QSystemTrayIcon(this);
    if (!app_icon_.isNull()) tray_icon->setIcon(app_icon_);
    // setContextMenu does not take ownership of the menu, so the window is its parent and deletes
    // it.
    tray_menu = new QMenu(this);
    tray_menu->setStyleSheet(TRAY_MENU_STYLE);
    tray_open_action = new QAction(this);
    connect(tray_open_action, &QAction::triggered, this, &MainWindow::show_main_window);
    tray_toggle_action = new QAction(this);
    connect(tray_toggle_action, &QAction::triggered, this, &MainWindow::_on_tray_toggle_requested);
    tray_exit_action = new QAction(this);
    connect(tray_exit_action, &QAction::triggered, this, &MainWindow::_quit_from_tray);
    // Refreshes once more as the menu opens, so its texts and the enabled state match the
    // controller at that moment.
    connect(tray_menu, &QMenu::aboutToShow, this, &MainWindow::_refresh_tray_menu);
    tray_menu->addAction(tray_open_action);
    tray_menu->addAction(tray_toggle_action);
    tray_menu->addAction(tray_exit_action);
    tray_icon->setContextMenu(tray_menu);
    connect(tray_icon, &QSystemTrayIcon::activated, this, &MainWindow::_on_tray_activated);
    _refresh_tray_menu();
    tray_icon->show();
}

void MainWindow::_refresh_tray_menu() {
    // Several refresh methods call this whether or not there is a tray, so a window without one
    // has to pass through quietly.
    if (!tray_icon || !tray_open_action || !tray_toggle_action || !tray_exit_action) return;
    tray_icon->setToolTip(controller.text(QStringLiteral("app.title")));
    tray_open_action->setText(controller.text(QStringLiteral("tray.open")));
    // There is no default case: a state added to the enum needs its own case here, or the entry
    // keeps the text and enabled state of the one before.
    switch (controller.connection_state) {
        case ConnectionState::CONNECTING:
            tray_toggle_action->setText(controller.text(QStringLiteral("status.connecting")));
            tray_toggle_action->setEnabled(false);
            break;
        case ConnectionState::CONNECTED:
            tray_toggle_action->setText(controller.text(QStringLiteral("tray.disconnect")));
            tray_toggle_action->setEnabled(true);
            break;
        case ConnectionState::DISCONNECTED:
        case ConnectionState::ERROR:
            tray_toggle_action->setText(controller.text(QStringLiteral("tray.connect")));
            // Connecting needs a selected node, so the entry stays grey without one. The connected
            // case above does not ask, because disconnecting must work whatever is selected.
            tray_toggle_action->setEnabled(controller.get_selected_node().has_value());
            break;
    }
    tray_exit_action->setText(controller.text(QStringLiteral("tray.exit")));
}

void MainWindow::_on_tray_toggle_requested() {
    // Not the power button's toggle: after a failed attempt the entry reads "connect" and connects anew.
    switch (controller.connection_state) {
        // The menu greys the entry out in this state too; this covers a trigger that arrives
        // before the menu has been refreshed.
        case ConnectionState::CONNECTING:
            return;
        case ConnectionState::CONNECTED:
            ui_task(this,
                    [](QPointer<MainWindow> self, CancelToken) { return self->controller.disconnect(); });
            return;
        case ConnectionState::DISCONNECTED:
        case ConnectionState::ERROR:
            ui_task(this, [](QPointer<MainWindow> self, CancelToken) {
                return self->controller.connect_selected();
            });
            return;
    }
}

void MainWindow::_on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    // Other reasons, such as the right click that opens the menu or a middle click, do not bring
    // the window up.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) show_main_window();
}

void MainWindow::show_main_window() {
    // Brings the window back from being minimised as well as from being hidden by closeEvent;
    // raise() and activateWindow() then put it in front and ask for the focus.
    showNormal();
    show();
    raise();
    activateWindow();
}

void MainWindow::_quit_from_tray() {
    // Must be set before quit(), which may send close events to the windows: closeEvent would
    // otherwise hide this one in the tray and ignore the event, which can stop the program from
    // ending.
    force_close_ = true;
    if (settings_dialog) settings_dialog->close();
    if (tray_icon) tray_icon->hide();
    if (QCoreApplication::instance()) QCoreApplication::quit();
}

void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && (isMaximized() || isFullScreen())) {
        // Deferred to the next turn of the event loop, so the window state is not changed again
        // while Qt is still delivering this change. The normal state that follows fails the test
        // above, so the correction does not repeat.
        QTimer::singleShot(0, this, [this] { showNormal(); });
    }
    QMainWindow::changeEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // All three must hold to hide instead of close: the setting is on, no exit was requested from
    // the tray, and a tray icon exists to bring the window back.
    if (controller.state.close_to_tray_on_close && !force_close_ && tray_icon) {
        if (settings_dialog) settings_dialog->hide();
        hide();
        // An ignored close event keeps the window alive, so its timers and controller connections
        // go on working while it is hidden.
        event->ignore();
        return;
    }
    if (settings_dialog) settings_dialog->close();
    if (tray_icon && force_close_) tray_icon->hide();
    QMainWindow::closeEvent(event);
}

}  // namespace mossgate
