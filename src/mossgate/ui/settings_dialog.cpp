// The dialog's frame, navigation, general page and the two refreshes of texts and switches.
#include "mossgate/ui/settings_dialog.h"

#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "mossgate/controller.h"
#include "mossgate/ui/widgets/language_selector.h"

namespace mossgate {

namespace {

// Styles every page; page widgets add sheets of their own only where they differ.
const char* const DIALOG_STYLE_SHEET = R"(
QDialog { background: #f7f8fa; color: #111827; }
QWidget { color: #111827; }
QListWidget { background: white; color: #111827; border: 1px solid #e5e7eb; border-radius: 18px; font-size: 17px; padding: 8px; outline: none; }
QListWidget::item { min-height: 38px; border-radius: 12px; padding-left: 10px; border: none; color: #111827; }
QListWidget::item:selected { background: #e8f2ff; color: #1677ff; border: none; outline: none; }
QListWidget::item:focus { border: none; outline: none; }
QListWidget::item:hover { background: #f3f7fd; color: #111827; }
QLabel { color: #111827; font-size: 17px; background: transparent; }
QCheckBox { color: #111827; font-size: 17px; spacing: 10px; background: transparent; }
QPushButton { color: #111827; font-size: 17px; background: white; border: 1px solid #dbe1e8; border-radius: 14px; min-height: 40px; padding: 8px 12px; }
QPushButton#languageSelector { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #f8fafc); border: 1px solid #d8e2ef; border-radius: 18px; min-height: 38px; padding: 0; color: #111827; font-size: 15px; font-weight: 650; text-align: left; }
QPushButton#languageSelector:hover { border-color: #93c5fd; background: #fbfdff; color: #111827; }
QPushButton#languageSelector:pressed { background: #f3f7fb; color: #111827; }
QPushButton#localPreferredButton { min-height: 24px; padding: 2px 8px; border-radius: 9px; font-size: 14px; font-weight: 600; color: #111827; }
QCheckBox::indicator { width: 18px; height: 18px; border: 1px solid #94a3b8; border-radius: 5px; background: #ffffff; }
QCheckBox::indicator:hover { border-color: #64748b; background: #f8fafc; }
QCheckBox::indicator:checked { border: 1px solid #1677ff; background: #ffffff; image: url("__CHECK_ICON__"); }
)";

}  // namespace

// Widgets come first, signals next, contents last: the refreshes dereference widgets of every
// page, so none may run before the four build methods are done.
SettingsDialog::SettingsDialog(AppController& controller_, QWidget* parent)
    : QDialog(parent), controller(controller_) {
    if (parent != nullptr) setWindowIcon(parent->windowIcon());
    setFixedSize(760, 420);
    setModal(false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);

    // Has no interval yet: _start_local_preferred_stage starts it at one tick a second when a scan
    // stage begins, and each tick moves the progress bar.
    local_preferred_timer = new QTimer(this);
    connect(local_preferred_timer, &QTimer::timeout, this, &SettingsDialog::_tick_local_preferred_progress);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(18, 18, 18, 18);
    root->setSpacing(22);
    menu_list = new QListWidget(this);
    menu_list->setFixedWidth(180);
    stack = new QStackedWidget(this);
    root->addWidget(menu_list, 1);
    root->addWidget(stack, 3);

    // A style sheet's url() needs forward slashes, since a backslash there begins an escape.
    const QString check_icon_url = QDir::fromNativeSeparators(
        QDir(controller.paths.icons_assets_dir).filePath(QStringLiteral("check.svg")));
    setStyleSheet(
        QString::fromUtf8(DIALOG_STYLE_SHEET).replace(QStringLiteral("__CHECK_ICON__"), check_icon_url));

    general_page = new QWidget(stack);
    advanced_page = new QWidget(stack);
    about_page = new QWidget(stack);
    tips_page = new QWidget(stack);
    usage_page = new QWidget(stack);
    // The order of the pages is a contract with the menu keys in refresh_text, because a menu row
    // is used directly as a stack index: row 2 is "settings.about" there and about_page here. A
    // new page must take the same place in both lists.
    for (QWidget* page : {general_page, advanced_page, about_page, tips_page, usage_page})
        stack->addWidget(page);
    // Clearing the menu reports row -1, which the stack ignores, so the page on show stays while
    // refresh_text rebuilds the menu.
    connect(menu_list, &QListWidget::currentRowChanged, stack, &QStackedWidget::setCurrentIndex);

    _build_general_page();
    _build_advanced_page();
    _build_about_and_tips_pages();
    _build_usage_page();

    // The dialog is the receiver of these connections, so Qt drops them when it is destroyed,
    // though the controller lives on.
    connect(&controller, &AppController::language_changed, this, &SettingsDialog::refresh_text);
    connect(&controller, &AppController::state_changed, this, &SettingsDialog::refresh_state);
    connect(&controller, &AppController::local_preferred_progress, this,
            &SettingsDialog::_handle_local_preferred_progress);
    connect(&controller, &AppController::usage_changed, this, &SettingsDialog::refresh_usage);
    connect(&controller, &AppController::traffic_quota_changed, this, &SettingsDialog::refresh_usage);

    // Runs while hidden too: the personal countdown must be current the moment the page is shown.
    usage_refresh_timer = new QTimer(this);
    usage_refresh_timer->setInterval(1000);
    connect(usage_refresh_timer, &QTimer::timeout, this, &SettingsDialog::refresh_usage);
    usage_refresh_timer->start();

    // The menu is still empty and the check boxes have neither caption nor saved state until these
    // calls. The first also selects row 0, which settles the page shown at the start.
    refresh_text();
    refresh_state();
    refresh_usage();
}

// These two switches call the controller's slots directly, while those of the advanced page go
// through detached tasks.
void SettingsDialog::_build_general_page() {
    language_selector = new LanguageSelector(controller, general_page);
    auto* general_layout = new QVBoxLayout(general_page);
    general_layout->setSpacing(16);
    auto_latency_checkbox = new QCheckBox(general_page);
    connect(auto_latency_checkbox, &QCheckBox::toggled, &controller, &AppController::set_auto_latency);
    close_to_tray_checkbox = new QCheckBox(general_page);
    connect(close_to_tray_checkbox, &QCheckBox::toggled, &controller,
            &AppController::set_close_to_tray_enabled);
    // The alignment keeps the selector at its own width; without it the layout would stretch it
    // across the page.
    general_layout->addWidget(language_selector, 0, Qt::AlignLeft);
    general_layout->addWidget(auto_latency_checkbox);
    general_layout->addWidget(close_to_tray_checkbox);
    general_layout->addStretch(1);
}

void SettingsDialog::refresh_text() {
    setWindowTitle(controller.text(QStringLiteral("app.settings")));
    // Read before the clear, which loses the selection.
    int current_row = menu_list->currentRow();
    menu_list->clear();
    for (const char* key :
         {"settings.general", "settings.advanced", "settings.about", "settings.tips", "settings.usage"}) {
        // The list owns its items, so the next clear deletes them.
        menu_list->addItem(new QListWidgetItem(controller.text(QString::fromLatin1(key))));
    }
    // No row is selected on the first call, when the menu has never been filled: -1 becomes 0, the
    // general page.
    if (current_row < 0) current_row = 0;
    // Brings the reader back to the same page after a language change: with five items, row 3
    // gives min(3, 4) = 3, Tips again. The bound keeps the row valid should the menu get shorter.
    menu_list->setCurrentRow(std::min(current_row, menu_list->count() - 1));

    auto_latency_checkbox->setText(controller.text(QStringLiteral("settings.auto_latency")));
    close_to_tray_checkbox->setText(controller.text(QStringLiteral("settings.close_to_tray")));
    sync_with_server_checkbox->setText(controller.text(QStringLiteral("settings.sync_with_server")));
    manual_edit_checkbox->setText(controller.text(QStringLiteral("settings.allow_manual_address_edit")));
    local_preferred_checkbox->setText(controller.text(QStringLiteral("settings.use_local_preferred")));
    local_preferred_button->setText(controller.text(QStringLiteral("settings.local_preferred_button")));
    // Replaces the fixed English caption the button was built with.
    cancel_local_preferred_button->setText(controller.text(QStringLiteral("dialog.local_preferred.cancel")));
    // A visible page is fitted here, since a new language need not send it a show or resize event.
    // A hidden one takes the markup unmeasured at 16 px, and eventFilter fits it once it is shown.
    _fit_page_markup(about_label, _build_about_html());
    _fit_page_markup(tips_label, _build_tips_html());

    language_selector->refresh();
    // Nothing above touches the usage page; this call covers it.
    refresh_usage();
}

// Runs at every state_changed, so a switch whose request the controller did not keep falls back to
// the saved value here.
void SettingsDialog::refresh_state() {
    const AppState& state = controller.state;
    const std::pair<QCheckBox*, bool> boxes[] = {
        {auto_latency_checkbox, state.auto_test_latency_after_sync},
        {close_to_tray_checkbox, state.close_to_tray_on_close},
        {sync_with_server_checkbox, state.sync_with_server_address},
        {manual_edit_checkbox, state.allow_manual_address_edit},
        {local_preferred_checkbox, state.use_local_preferred_ip},
    };
    // setChecked emits toggled whenever the value changes, and toggled is wired to the
    // controller's setters. Unblocked, a ticked box whose saved state is false would send false
    // back to the controller as if the user had clicked it.
    for (const auto& [box, checked] : boxes) box->blockSignals(true);
    for (const auto& [box, checked] : boxes) box->setChecked(checked);
    // Must follow on every path: a box left blocked would still tick on a click but no longer tell
    // the controller.
    for (const auto& [box, checked] : boxes) box->blockSignals(false);
    language_selector->refresh();
    // Visibility follows the saved switch and the running flag picks which button is usable, so
    // turning the switch off during a scan hides both buttons without ending the scan here.
    _refresh_local_preferred_buttons();
    refresh_usage();
}

}  // namespace mossgate
