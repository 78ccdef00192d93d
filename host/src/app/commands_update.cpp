/*
 * Registers the two update commands, both as tasks. check_app_update needs the endpoint state and
 * the pending update registered in host_state; install_app_update needs only the pending update.
 * Each call builds a fresh updater factory.
 */
#include "app/cleanup.h"
#include "app/commands.h"
#include "app/context.h"
#include "service/app_update.h"
#include "shell/application.h"
#include "shell/updater/updater_plugin.h"

namespace quorvane::app {
namespace {

using shell::CommandOutcome;
using shell::Json;

service::UpdaterFactory updater_factory() {
  const shell::UpdaterPlugin* plugin = host_state().updater;
  // The plug-in pointer is captured when the factory is made and checked only when the factory is
  // called.
  return [plugin]() -> Result<shell::UpdaterBuilder> {
    if (!plugin) return Error{"the updater plug-in is not registered"};
    return plugin->builder();
  };
}

}  // namespace

void register_update_commands(Dispatcher& table) {
  table.add("check_app_update", RunMode::kTask, [](const Json&, std::string_view name) -> CommandOutcome {
    HostState& state = host_state();
    if (!state.endpoints) return state_not_managed(name, "epState");
    if (!state.pending_update) return state_not_managed(name, "pending");
    return service::check_app_update(*state.endpoints, *state.pending_update, updater_factory(), kVersion);
  });
  table.add("install_app_update", RunMode::kTask, [](const Json&, std::string_view name) -> CommandOutcome {
    HostState& state = host_state();
    if (!state.pending_update) return state_not_managed(name, "pending");
    service::InstallHooks hooks;
    // Progress is dropped when no Application instance exists.
    hooks.emit_progress = [](const Json& progress) {
      if (auto* app = shell::Application::instance()) app->events().emit_event(service::kUpdaterProgressEvent, progress);
    };
    // These lambdas adapt cleanup_before_update_install and running_bundle_path to the hooks the
    // install step calls.
    hooks.cleanup_before_exit = [] { cleanup_before_update_install(); };
    hooks.bundle_path = [] { return shell::running_bundle_path(); };
    return service::install_app_update(*state.pending_update, updater_factory(), hooks);
  });
}

}  // namespace quorvane::app
