#pragma once

#include "app/dispatcher.h"
#include "shell/command.h"

namespace quorvane::app {

struct TrayMenuState;

}  // namespace quorvane::app

namespace quorvane::shell {
class UpdaterPlugin;
}  // namespace quorvane::shell

namespace quorvane::service {
class EndpointManagerState;
struct PendingUpdate;
}  // namespace quorvane::service

namespace quorvane::app {

// Shared state the setup sequence registers for the commands; empty until then.
struct HostState {
  TrayMenuState* tray = nullptr;
  service::EndpointManagerState* endpoints = nullptr;
  service::PendingUpdate* pending_update = nullptr;
  const shell::UpdaterPlugin* updater = nullptr;
};
HostState& host_state();

// Each subsystem adds its own commands to the table.
void register_tunnel_commands(Dispatcher& table);
void register_service_commands(Dispatcher& table);
void register_update_commands(Dispatcher& table);

// The application's command table.
const Dispatcher& command_table();

// The command handler installed on the application: answers known names, leaves others unanswered.
bool dispatch_command(shell::Invocation& invocation);

}  // namespace quorvane::app
