// The controller's construction, its language and texts, and the state snapshot.
#include "mossgate/controller.h"

#include <utility>

#include "mossgate/constants.h"

namespace mossgate {

namespace {

RulesetUpdater::Options ruleset_options(const AppControllerOptions& options) {
    RulesetUpdater::Options result;
    result.geosite_url = options.geosite_url;
    result.geoip_url = options.geoip_url;
    if (options.pause) result.pause = options.pause;
    result.clock = options.clock;
    return result;
}

}  // namespace

AppController::PlatformScope::PlatformScope(platform::Platform* replacement) {
    if (replacement == nullptr) return;
    previous = &platform::platform();
    platform::set_platform(replacement);
    installed = true;
}

AppController::PlatformScope::~PlatformScope() {
    if (!installed) return;
    // The system's own implementation is installed as "none" so that a later lookup finds it again.
    platform::set_platform(previous == &platform::system_platform() ? nullptr : previous);
}

AppController::AppController(AppPaths paths_in, bool resume_connect_in, Options options)
    : QObject(nullptr),
      options_(std::move(options)),
      platform_scope_(options_.platform),
      paths(std::move(paths_in)),
      language_manager(paths.i18n_dir),
      resources(paths),
      state_store(paths, *options_.clock),
      api_client(options_.api_settings),
      sync_service(paths, state_store, api_client, *options_.clock, options_.servers),
      config_builder(paths),
      latency_service(*options_.latency_connector, *options_.clock, options_.latency_timings),
      local_preferred_service(resources, LOCAL_PREFERRED_TERMINATE_GRACE, *options_.clock),
      ruleset_updater(paths, api_client, ruleset_options(options_)),
      update_service(paths, api_client),
      notifications(),
      // Only the tunnel core's lines are counted; they are picked out on its reader threads.
      singbox(
          resources, this, [this](const QString& line) { _handle_singbox_output(line); },
          options_.core_timings, &AppController::_is_proxy_request_log),
      sync_proxy_singbox(resources, nullptr, {}, options_.core_timings),
      state(),
      vault(state_store.load_vault()),
      resume_connect(resume_connect_in),
      i18n(language_manager.load(DEFAULT_LANGUAGE)) {
    if (options_.pause) sync_service.set_retry_pause(options_.pause);
    if (options_.sync_keys) sync_service.set_key_source(options_.sync_keys);
    singbox.set_exit_handler(this, [this](const QString& last_lines) { _handle_core_exit(last_lines); });
}

AppController::~AppController() {
    // A kept task that runs on finds its cancellation at once, while the services it uses still exist.
    _ruleset_update_task.cancel();
    _startup_background_task.cancel();
}

QString AppController::current_language() const {
    return i18n.language;
}

QString AppController::text(const QString& key, const TextArgs& kwargs) const {
    return i18n.gettext(key, kwargs);
}

void AppController::set_language(const QString& language) {
    // The catalogue first: a language whose catalogue cannot be loaded is not kept, so no later save writes
    // it and the next start does not fail on it.
    i18n = language_manager.load(language);
    state.language = language;
    state_store.save_state(state);
    emit language_changed();
    emit state_changed();
}

void AppController::_emit_state_snapshot() {
    emit language_changed();
    emit nodes_changed();
    emit ads_changed();
    emit state_changed();
    _announce_connection_state();
}

void AppController::_announce_connection_state() {
    emit connection_changed(text_of(connection_state));
}

}  // namespace mossgate
