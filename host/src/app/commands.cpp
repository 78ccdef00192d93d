/*
 * Builds the application's command table once and routes each invocation through it. The table
 * maps names to handlers run inline, here for version, platform, host and log data and the tray
 * texts, and then takes the tunnel, service and update command groups. Handlers reach shared state
 * through the single process-wide HostState, whose pointers other code sets and clears.
 */
#include "app/commands.h"


#include "app/context.h"
#include "app/device_identity.h"
#include "app/tray.h"
#include "shell/args.h"

namespace quorvane::app {
namespace {

using shell::CommandOutcome;
using shell::Json;
using shell::read_arg;

constexpr char kPlatform[] = "macos";

Dispatcher make_table() {
  Dispatcher d;
  d.add("get_version", RunMode::kInline, [](const Json&, std::string_view) -> CommandOutcome {
    return Json(kVersion);
  });
  d.add("get_platform", RunMode::kInline, [](const Json&, std::string_view) -> CommandOutcome {
    return Json(kPlatform);
  });
  d.add("get_hostname", RunMode::kInline, [](const Json&, std::string_view) -> CommandOutcome {
    return Json(get_hostname());
  });
  d.add("get_machine_id", RunMode::kInline, [](const Json&, std::string_view) -> CommandOutcome {
    return json_or_error(get_machine_id());
  });
  d.add("get_log_path", RunMode::kInline, [](const Json&, std::string_view) -> CommandOutcome {
    return json_or_error(get_log_path());
  });
  d.add("write_log", RunMode::kInline, [](const Json& args, std::string_view name) -> CommandOutcome {
    auto line = read_arg<std::string>(args, "line", name);
    if (!line) return Error{line.error()};
    write_log(*line);
    return Json(nullptr);
  });
  d.add("update_tray", RunMode::kInline, [](const Json& args, std::string_view name) -> CommandOutcome {
    TrayMenuState* tray = host_state().tray;
    // A null tray pointer gives the "not managed" error instead of touching the tray.
    if (!tray) return state_not_managed(name, "state");
    std::string texts[5];
    const char* keys[] = {"status", "toggle", "nodes", "show", "quit"};
    // Keys are read in order; the first missing or mistyped one returns its error, and the tray is
    // left unchanged.
    for (int i = 0; i < 5; ++i) {
      auto text = read_arg<std::string>(args, keys[i], name);
      if (!text) return Error{text.error()};
      texts[i] = std::move(text).value();
    }
    auto done = update_tray(*tray, texts[0], texts[1], texts[2], texts[3], texts[4]);
    if (!done) return Error{done.error()};
    return Json(nullptr);
  });
  register_tunnel_commands(d);
  register_service_commands(d);
  register_update_commands(d);
  return d;
}

}  // namespace

HostState& host_state() {
  static HostState state;
  return state;
}

const Dispatcher& command_table() {
  // A function-local static, so the table is built on first use, once, even with concurrent first
  // callers.
  static const Dispatcher table = make_table();
  return table;
}

bool dispatch_command(shell::Invocation& invocation) { return command_table().dispatch(invocation); }

}  // namespace quorvane::app
