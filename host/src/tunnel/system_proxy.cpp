/*
 * Wraps the networksetup and route command-line tools. The active network service is found by
 * matching the default route's interface to a device in the service order listing, and both are
 * run afresh on every lookup. Each proxy kind is read through its get verb and parsed from "Key:
 * value" lines. The combined getter reports the first enabled kind in SOCKS, secure-web, web
 * order, or SOCKS's host and port marked off; networksetup_get_proxies reports every kind. The
 * setter writes host, port and state for all three kinds and then the bypass list. A failure to
 * run a process is passed on as an Error with its text.
 */
#include "tunnel/system_proxy.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace quorvane::tunnel {
namespace {

constexpr char kNetworksetup[] = "networksetup";
// networksetup prints this line when a service has no bypass domains; get_bypass skips it so it
// never becomes a domain.
constexpr std::string_view kNoBypassPrefix = "There aren't any bypass domains";
// The argument that makes -setproxybypassdomains clear the list.
constexpr char kEmptyBypassArgument[] = "Empty";

// One kind of proxy as networksetup names its get, set and state verbs.
struct KindVerbs {
  // Each field holds one networksetup option name for the kind.
  const char* get;
  const char* set;
  const char* state;
};
constexpr KindVerbs kSocks{"-getsocksfirewallproxy", "-setsocksfirewallproxy",
                           "-setsocksfirewallproxystate"};
constexpr KindVerbs kSecureWeb{"-getsecurewebproxy", "-setsecurewebproxy",
                               "-setsecurewebproxystate"};
constexpr KindVerbs kWeb{"-getwebproxy", "-setwebproxy", "-setwebproxystate"};

// The web kind falls through to the return after the switch.
const KindVerbs& verbs_of(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::socks:
      return kSocks;
    case ProxyKind::secure_web:
      return kSecureWeb;
    case ProxyKind::web:
      break;
  }
  return kWeb;
}

struct ListedService {
  std::string name;
  std::string device;
};

struct ProxyState {
  bool enabled = false;
  std::string server;
  std::uint16_t port = 0;
};

// Trims only space, tab, CR and LF. An all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Splits on '\n' and leaves any '\r' for trim. A trailing newline adds no empty last line: "a\n"
// gives just "a", while "a\n\nb" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Standard output is returned whatever the exit status. Parsing then refuses output that lacks the
// expected keys.
Result<std::string> run_networksetup(const std::vector<std::string>& args) {
  auto done = support::run_process(kNetworksetup, args);
  if (!done) return Error{done.error()};
  return std::move(done->std_out);
}

// The device that carries the default route ("en0"), from `route -n get default`.
Result<std::string> default_interface() {
  // Any failure to run route becomes kNoNetworkService, as does output without an interface line.
  auto route = support::run_process("route", {"-n", "get", "default"});
  if (!route) return Error{kNoNetworkService};
  for (const auto line : lines_of(route->std_out)) {
    const auto text = trim(line);
    constexpr std::string_view kKey = "interface:";
    // "  interface: en0" is trimmed and split, giving "en0".
    if (text.starts_with(kKey)) {
      const auto device = trim(text.substr(kKey.size()));
      if (!device.empty()) return std::string(device);
    }
  }
  return Error{kNoNetworkService};
}

// The services of the service order listing, by name with their devices:
//   (1) Wi-Fi
//   (Hardware Port: Wi-Fi, Device: en0)
// networksetup addresses a service by this name, which need not be its hardware port's.
std::vector<ListedService> parse_service_order(std::string_view listing) {
  std::vector<ListedService> services;
  std::string_view name;
  for (const auto line : lines_of(listing)) {
    const auto text = trim(line);
    // A hardware line closes the service named by the line before it. "(Hardware Port: Wi-Fi,
    // Device: en0)" after "(1) Wi-Fi" adds {"Wi-Fi", "en0"}.
    if (text.starts_with("(Hardware Port:")) {
      const auto at = text.find("Device:");
      if (at != std::string_view::npos && !name.empty()) {
        // Skips the 7 characters of "Device:". The closing ')' is stripped below.
        auto device = trim(text.substr(at + 7));
        if (device.ends_with(')')) device = trim(device.substr(0, device.size() - 1));
        services.push_back({std::string(name), std::string(device)});
      }
      // Resetting the name means a hardware line without its own name line adds nothing.
      name = {};
    } else if (text.starts_with("(") && text.find(") ") != std::string_view::npos) {
      name = trim(text.substr(text.find(") ") + 2));
    }
  }
  return services;
}

// The service order listing, which must name at least one service: a listing that failed, or
// came back empty, proves nothing about which services exist (a clear would otherwise take every
// recorded one for removed, and forget it).
Result<std::vector<ListedService>> list_services() {
  auto done = support::run_process(kNetworksetup, {"-listnetworkserviceorder"});
  if (!done) return Error{done.error()};
  // Unlike run_networksetup, this listing checks the exit status. The message prefers stderr, then
  // stdout, then the exit status.
  if (!done->success()) {
    auto said = support::decode_lossy_trimmed(done->std_err);
    if (said.empty()) said = support::decode_lossy_trimmed(done->std_out);
    if (said.empty()) said = fmt::format("exit status {}", done->exit_code);
    return Error{fmt::format("networksetup -listnetworkserviceorder: {}", said)};
  }
  auto services = parse_service_order(done->std_out);
  // An empty parse is refused, so a caller never reads "no services" as "all removed".
  if (services.empty()) return Error{kNoNetworkService};
  return services;
}

// The first service listed with the device wins.
std::optional<std::string> service_of_device(const std::vector<ListedService>& services,
                                             std::string_view device) {
  for (const auto& service : services) {
    if (service.device == device) return service.name;
  }
  return std::nullopt;
}

// Reads "Enabled: Yes", "Server: host", "Port: 1080".
Result<ProxyState> parse_proxy_state(std::string_view output) {
  std::optional<bool> enabled;
  std::optional<std::string> server;
  std::optional<std::uint16_t> port;
  for (const auto line : lines_of(output)) {
    // The split happens at the first colon, so "Server: ::1" keeps the value "::1".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (key == "Enabled") {
      // Any value other than "Yes" counts as off.
      enabled = value == "Yes";
    } else if (key == "Server") {
      server = std::string(value);
    } else if (key == "Port") {
      std::uint16_t number = 0;
      // Parses into a 16-bit value. "70000" overflows, and "1080x" leaves characters after the
      // number; both end in kUnparsable, as does an empty value.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (error != std::errc() || end != value.data() + value.size()) return Error{kUnparsable};
      port = number;
    }
  }
  // All three keys must appear. Output missing any of them is refused rather than taken for an off
  // proxy.
  if (!enabled || !server || !port) return Error{kUnparsable};
  return ProxyState{*enabled, std::move(*server), *port};
}

Result<ProxyState> get_kind(const std::string& service, const KindVerbs& kind) {
  auto output = run_networksetup({kind.get, service});
  if (!output) return Error{output.error()};
  return parse_proxy_state(*output);
}

Result<std::string> get_bypass(const std::string& service) {
  auto output = run_networksetup({"-getproxybypassdomains", service});
  if (!output) return output;
  std::string joined;
  // Joins the domains with commas: lines "*.local" and "169.254/16" give "*.local,169.254/16".
  for (const auto line : lines_of(*output)) {
    const auto domain = trim(line);
    if (domain.empty() || domain.starts_with(kNoBypassPrefix)) continue;
    if (!joined.empty()) joined += ',';
    joined += domain;
  }
  return joined;
}

}  // namespace

Result<std::string> active_network_service() {
  auto device = default_interface();
  if (!device) return device;
  auto listed = list_services();
  if (!listed) return Error{listed.error()};
  auto service = service_of_device(*listed, *device);
  if (!service) return Error{kNoNetworkService};
  return std::move(*service);
}

Result<NetworkServices> network_services() {
  // Without a default route the services are still listed: a clear needs them all the same.
  auto device = default_interface();
  auto listed = list_services();
  if (!listed) return Error{listed.error()};
  NetworkServices services;
  for (const auto& service : *listed) services.names.push_back(service.name);
  // `active` also stays empty when the route's device matches no listed service.
  if (device) services.active = service_of_device(*listed, *device);
  return services;
}

Result<SystemProxyRecord> networksetup_get_proxy(BypassDomains bypass_domains) {
  auto service = active_network_service();
  if (!service) return Error{service.error()};
  return networksetup_get_proxy(*service, bypass_domains);
}

Status networksetup_set_proxy(const SystemProxyRecord& record) {
  auto service = active_network_service();
  if (!service) return Error{service.error()};
  return networksetup_set_proxy(*service, record);
}

Result<SystemProxyRecord> networksetup_get_proxy(const std::string& service,
                                                 BypassDomains bypass_domains) {
  std::optional<ProxyState> chosen;
  std::optional<ProxyState> socks;
  // The order decides which enabled kind the record shows, and the loop stops at the first enabled
  // one.
  for (const KindVerbs* kind : {&kSocks, &kSecureWeb, &kWeb}) {
    auto state = get_kind(service, *kind);
    if (!state) return Error{state.error()};
    if (kind == &kSocks) socks = *state;
    if (state->enabled) {
      chosen = std::move(state).value();
      break;
    }
  }
  // SOCKS is read first and a failed read returns early, so `socks` is always set when nothing is
  // enabled. The record then shows SOCKS's host and port marked off.
  if (!chosen) chosen = ProxyState{false, socks->server, socks->port};
  SystemProxyRecord record{chosen->enabled, std::move(chosen->server), chosen->port, {}};
  if (bypass_domains == BypassDomains::read) {
    auto bypass = get_bypass(service);
    if (!bypass) return Error{bypass.error()};
    record.bypass = std::move(bypass).value();
  }
  return record;
}

Status networksetup_set_proxy(const std::string& service, const SystemProxyRecord& record) {
  const std::string port = std::to_string(record.port);
  const char* state = record.enable ? "on" : "off";
  for (const KindVerbs* kind : {&kSocks, &kSecureWeb, &kWeb}) {
    // Host and port are set before the state, kind by kind. A failure midway leaves the kinds
    // before it already written.
    if (auto set = run_networksetup({kind->set, service, record.host, port}); !set) {
      return Error{set.error()};
    }
    if (auto on = run_networksetup({kind->state, service, state}); !on) return Error{on.error()};
  }
  std::vector<std::string> bypass{"-setproxybypassdomains", service};
  std::string_view rest = record.bypass;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    bypass.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Only the verb and the service are present when the list is empty, so "Empty" is passed to
  // clear it.
  if (bypass.size() == 2) bypass.emplace_back(kEmptyBypassArgument);
  if (auto set = run_networksetup(bypass); !set) return Error{set.error()};
  return ok_status();
}

Result<std::vector<ProxySetting>> networksetup_get_proxies(const std::string& service) {
  std::vector<ProxySetting> settings;
  // One entry per kind. The first kind that fails to read fails the whole call, so a partial list
  // is never returned.
  for (const ProxyKind kind : kProxyKinds) {
    auto state = get_kind(service, verbs_of(kind));
    if (!state) return Error{state.error()};
    settings.push_back({kind, state->enabled, std::move(state->server), state->port});
  }
  return settings;
}

Status networksetup_switch_off(const std::string& service, ProxyKind kind) {
  // Changes only the state. The host and port of the kind stay as they were.
  if (auto off = run_networksetup({verbs_of(kind).state, service, "off"}); !off) {
    return Error{off.error()};
  }
  return ok_status();
}

}  // namespace quorvane::tunnel
