// The tunnel commands and `quit_app`: argument reading, the release gate where the command
// starts or reconfigures traffic, then the tunnel operation.

#include <cstdint>
#include <string>
#include <vector>

#include "app/cleanup.h"
#include "app/commands.h"
#include "app/release_gate.h"
#include "shell/application.h"
#include "shell/args.h"
#include "tunnel/killswitch.h"
#include "tunnel/ports.h"
#include "tunnel/probes.h"
#include "tunnel/proxy.h"
#include "tunnel/proxy_record.h"
#include "tunnel/vpn.h"
#include "tunnel/xray.h"
#include "tunnel/xray_api.h"

namespace quorvane::app {
namespace {

using shell::CommandOutcome;
using shell::Json;
using shell::read_arg;

const tunnel::Places& places() { return tunnel::app_places(); }

// Both arguments are read before the release gate is asked, so a malformed call is answered with
// its argument error even when the gate would refuse. The VPN starts only when the gate allows.
CommandOutcome start_vpn(const Json& args, std::string_view name) {
  auto config = read_arg<std::string>(args, "config", name);
  if (!config) return Error{config.error()};
  auto port = read_arg<std::uint16_t>(args, "localPort", name);
  if (!port) return Error{port.error()};
  if (auto gate = ask_release_gate(); !gate) return Error{gate.error()};
  return null_or_error(tunnel::start_vpn(places(), *config, *port));
}

// Same argument order as start_vpn, plus a check that the local port is free before the core
// starts.
CommandOutcome start_xray(const Json& args, std::string_view name) {
  auto config = read_arg<std::string>(args, "config", name);
  if (!config) return Error{config.error()};
  auto port = read_arg<std::uint16_t>(args, "localPort", name);
  if (!port) return Error{port.error()};
  if (auto gate = ask_release_gate(); !gate) return Error{gate.error()};
  // The port is only checked here, after the gate; tunnel::start_xray itself receives just the
  // places and the config.
  if (auto free = tunnel::ensure_port_available(*port); !free) return Error{free.error()};
  return null_or_error(tunnel::start_xray(places(), *config));
}

CommandOutcome restart_xray_process(const Json&, std::string_view) {
  // Takes no arguments but still asks the release gate, because a restart starts the core again.
  if (auto gate = ask_release_gate(); !gate) return Error{gate.error()};
  return null_or_error(tunnel::restart_xray(places()));
}

CommandOutcome check_xray_health(const Json& args, std::string_view name) {
  auto was_running = read_arg<bool>(args, "wasRunning", name);
  if (!was_running) return Error{was_running.error()};
  return Json(tunnel::check_xray_health(*was_running));
}

// Both deltas arrive as JSON text and are passed on unparsed; this path does not ask the release
// gate.
CommandOutcome apply_relay_delta(const Json& args, std::string_view name) {
  auto remove = read_arg<std::string>(args, "removeTagsJson", name);
  if (!remove) return Error{remove.error()};
  auto add = read_arg<std::string>(args, "addOutboundsJson", name);
  if (!add) return Error{add.error()};
  return null_or_error(tunnel::apply_relay_delta(places(), *remove, *add));
}

// Host and port are read before the gate, so bad arguments never reach it.
CommandOutcome set_proxy(const Json& args, std::string_view name) {
  auto host = read_arg<std::string>(args, "host", name);
  if (!host) return Error{host.error()};
  auto port = read_arg<std::uint16_t>(args, "port", name);
  if (!port) return Error{port.error()};
  if (auto gate = ask_release_gate(); !gate) return Error{gate.error()};
  return null_or_error(tunnel::set_own_system_proxy(places(), *host, *port));
}

CommandOutcome get_system_proxy_info(const Json&, std::string_view) {
  auto info = tunnel::get_system_proxy_info();
  if (!info) return Error{info.error()};
  // Answers an object with the keys enable, host and port, taken from the system proxy info.
  Json out = Json::object();
  out["enable"] = info->enable;
  out["host"] = info->host;
  out["port"] = info->port;
  return out;
}

// nodeIps must read as an array of strings; the first argument that fails to read decides the
// error.
CommandOutcome enable_kill_switch(const Json& args, std::string_view name) {
  auto proxy_port = read_arg<std::uint16_t>(args, "proxyPort", name);
  if (!proxy_port) return Error{proxy_port.error()};
  auto ips = read_arg<std::vector<std::string>>(args, "nodeIps", name);
  if (!ips) return Error{ips.error()};
  return null_or_error(tunnel::kill_switch().enable(*proxy_port, *ips));
}

// A flush that pfctl refused is said, not hidden: the rules still hold the machine offline, and
// the front end shows it and lets the user try again. With nothing of ours loaded there is no
// flush to refuse.
CommandOutcome disable_kill_switch(const Json&, std::string_view) {
  return null_or_error(tunnel::kill_switch().disable());
}

// Shared by two commands that read different keys. With find set it answers the Result of
// find_available_port, as a value or the error text; otherwise it answers check_port_available's
// plain boolean.
CommandOutcome port_command(const Json& args, std::string_view name, const char* key, bool find) {
  auto port = read_arg<std::uint16_t>(args, key, name);
  if (!port) return Error{port.error()};
  if (find) return json_or_error(tunnel::find_available_port(*port));
  return Json(tunnel::check_port_available(*port));
}

// Asks no gate and touches no local state: it measures the given address and port and answers the
// Result as JSON or its error text.
CommandOutcome test_node_latency(const Json& args, std::string_view name) {
  auto address = read_arg<std::string>(args, "address", name);
  if (!address) return Error{address.error()};
  auto port = read_arg<std::uint16_t>(args, "port", name);
  if (!port) return Error{port.error()};
  return json_or_error(tunnel::test_node_latency(*address, *port));
}

// exit_ip picks between the exit-IP lookup and the tunnel probe; both use the same localPort
// argument.
CommandOutcome local_port_probe(const Json& args, std::string_view name, bool exit_ip) {
  auto port = read_arg<std::uint16_t>(args, "localPort", name);
  if (!port) return Error{port.error()};
  if (exit_ip) return json_or_error(tunnel::get_exit_ip(*port));
  return json_or_error(tunnel::probe_tunnel(*port));
}

CommandOutcome quit_app_command(const Json&, std::string_view name) {
  shell::Application* app = shell::Application::instance();
  // Without an Application instance the command answers with the state_not_managed refusal for
  // "app" and quits nothing.
  if (app == nullptr) {
    return state_not_managed(name, "app");
  }
  quit_app(*app);
  return Json(nullptr);
}

}  // namespace

// Every command here is added through the AfterStartupCleanup wrapper below rather than directly
// on the table, so the dispatcher stores the wrapping lambda.
void register_tunnel_commands(Dispatcher& dispatcher) {
  using enum RunMode;
  // Every tunnel command waits for the start-up clean-up, which would otherwise end a core or
  // undo a proxy the command has just set up.
  struct AfterStartupCleanup {
    Dispatcher& dispatcher;
    void add(std::string name, RunMode mode, CommandBody body) const {
      dispatcher.add(std::move(name), mode,
                     [body = std::move(body)](const Json& args, std::string_view command) {
                       // For kInline commands this wait happens on the event-loop thread, for
                       // kTask commands on their blocking-pool thread.
                       wait_for_stale_residue_cleanup();
                       return body(args, command);
                     });
    }
  } d{dispatcher};
  d.add("start_vpn", kTask, &start_vpn);
  d.add("stop_vpn", kTask,
        [](const Json&, std::string_view) { return null_or_error(tunnel::stop_vpn(places())); });
  d.add("start_xray", kTask, &start_xray);
  d.add("stop_xray", kTask,
        [](const Json&, std::string_view) { return null_or_error(tunnel::stop_xray()); });
  d.add("restart_xray_process", kTask, &restart_xray_process);
  d.add("is_vpn_running", kInline, [](const Json&, std::string_view) -> CommandOutcome {
    return Json(tunnel::is_xray_running());
  });
  d.add("check_xray_health", kInline, &check_xray_health);
  d.add("get_xray_stats", kTask, [](const Json&, std::string_view) {
    return json_or_error(tunnel::get_xray_stats(places()));
  });
  d.add("apply_relay_delta", kTask, &apply_relay_delta);
  d.add("set_proxy", kTask, &set_proxy);
  // clear_proxy runs inline and does not ask the release gate, so the gate cannot refuse undoing
  // the proxy.
  d.add("clear_proxy", kInline, [](const Json&, std::string_view) {
    return null_or_error(tunnel::clear_own_system_proxy(places()));
  });
  d.add("get_system_proxy_info", kInline, &get_system_proxy_info);
  d.add("is_system_proxy_enabled", kInline, [](const Json&, std::string_view) {
    return json_or_error(tunnel::is_system_proxy_enabled());
  });
  d.add("enable_kill_switch", kTask, &enable_kill_switch);
  d.add("disable_kill_switch", kTask, &disable_kill_switch);
  d.add("is_kill_switch_active", kInline, [](const Json&, std::string_view) -> CommandOutcome {
    return Json(tunnel::kill_switch_active().load());
  });
  // startPort is where the search begins; check_port_available below reads port instead.
  d.add("find_available_port", kInline, [](const Json& args, std::string_view name) {
    return port_command(args, name, "startPort", true);
  });
  d.add("check_port_available", kInline, [](const Json& args, std::string_view name) {
    return port_command(args, name, "port", false);
  });
  d.add("test_node_latency", kTask, &test_node_latency);
  d.add("probe_tunnel", kTask, [](const Json& args, std::string_view name) {
    return local_port_probe(args, name, false);
  });
  d.add("get_exit_ip", kTask,
        [](const Json& args, std::string_view name) { return local_port_probe(args, name, true); });
  // Inline: quitting runs on the event-loop thread before the dispatcher returns.
  d.add("quit_app", kInline, &quit_app_command);
}

}  // namespace quorvane::app
