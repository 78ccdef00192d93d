/*
 * Drives the system proxy of network services through the networksetup getters and setters: it
 * points the proxies at a target, or takes off those that point at this host's loopback inbound
 * ports. Every write is followed by a read-back, because a setter that reports success does not
 * prove the setting took. A write is followed by ours_off after a clear, or by a comparison with
 * the target after a set. Failures get a fixed read or clear prefix, and they name the service
 * when it is not the active one. The public functions that find the active service hand over to
 * their `_on` counterparts, which take the service by name.
 */
#include "tunnel/proxy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "support/log.h"
#include "tunnel/text.h"

namespace quorvane::tunnel {
namespace {

// A function-local static, so the module logger is built on the first call and then shared.
const auto& logger() {
  static auto l = log::module("proxy");
  return l;
}

// The off record still carries a host and a port, because the setter writes host and port for each
// kind before it writes the state. With enable false, is_ours never counts it.
constexpr char kOffHost[] = "127.0.0.1";
constexpr std::uint16_t kOffPort = 10808;
// Compared after trimming and ASCII lower-casing; the bracketed form of ::1 is listed on its own
// because brackets are not stripped.
constexpr std::array<std::string_view, 4> kOwnHosts = {"127.0.0.1", "localhost", "::1", "[::1]"};

constexpr std::string_view kReadFailure = "读取系统代理状态失败";
constexpr std::string_view kClearFailure = "清除系统代理失败";

// A failure's text; one on a recorded service names it, since it is not the one the user sees.
Error failure(std::string_view what, const std::string& text,
              ServiceRole role = ServiceRole::active, const std::string& service = {}) {
  // For example, failure(kClearFailure, "x", ServiceRole::other, "Wi-Fi") gives "清除系统代理失败（Wi-Fi）:
  // x" with full-width parentheses. The active role drops the service name.
  if (role == ServiceRole::other) return Error{fmt::format("{}（{}）: {}", what, service, text)};
  return Error{fmt::format("{}: {}", what, text)};
}

Error read_failure(const std::string& text) { return failure(kReadFailure, text); }

Error clear_failure(const std::string& text) { return failure(kClearFailure, text); }

Status write_off(const std::string& service) {
  return networksetup_set_proxy(service, {false, kOffHost, kOffPort, ""});
}

// The web kind breaks out to the return after the switch, so every path returns a label.
std::string_view kind_name(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::socks:
      return "SOCKS 代理";
    case ProxyKind::secure_web:
      return "安全网页代理(HTTPS)";
    case ProxyKind::web:
      break;
  }
  return "网页代理(HTTP)";
}

std::string target_text(const ProxySetting& setting) {
  // Brackets an IPv6 host that lacks them: "::1" with port 10808 gives "[::1]:10808", while
  // "[::1]" is printed as it is.
  const bool bare_ipv6 =
      setting.host.find(':') != std::string::npos && !setting.host.starts_with('[');
  return bare_ipv6 ? fmt::format("[{}]:{}", setting.host, setting.port)
                   : fmt::format("{}:{}", setting.host, setting.port);
}

// "SOCKS 代理、网页代理(HTTP) 仍指向 127.0.0.1:10808"
std::string still_ours_text(const std::vector<ProxySetting>& ours) {
  std::string kinds;
  std::vector<std::string> targets;
  for (const auto& setting : ours) {
    if (!kinds.empty()) kinds += "、";
    kinds += kind_name(setting.kind);
    auto target = target_text(setting);
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
      targets.push_back(std::move(target));
    }
  }
  return fmt::format("{} 仍指向 {}", kinds, fmt::join(targets, "、"));
}

// With an empty `ports` no setting is ever ours.
bool is_ours(const ProxySetting& setting, const std::vector<std::uint16_t>& ports) {
  return setting.enabled && is_own_loopback_host(setting.host) &&
         std::find(ports.begin(), ports.end(), setting.port) != ports.end();
}

// Whether a look for ours follows a write meant to take it off, which may not have taken (the
// setter cannot tell): its failures are then the clear's.
enum class Look { alone, after_write };

// When the read fails, the prefix depends on `look`. After a write the failure belongs to the
// clear; alone it is a failed read.
Status ours_off(const std::string& service, const std::vector<std::uint16_t>& ports,
                ServiceRole role, Look look) {
  const bool after_write = look == Look::after_write;
  auto ours = own_proxies_on(service, ports);
  if (!ours) {
    return failure(after_write ? kClearFailure : kReadFailure, ours.error(), role, service);
  }
  if (ours->empty()) return ok_status();
  const std::string why = still_ours_text(*ours);
  // After a write, "设置未生效，" is put in front, so the text shows that the write ran and the proxies
  // still read back as ours.
  return failure(kClearFailure, after_write ? "设置未生效，" + why : why, role, service);
}

// How ours comes off a service: the off record written whole when the proxy the getter reports
// (the first that is on) is ours, as for the start-up's test of the active service; otherwise, or
// always with `ours_only`, just our proxies switched off, since another program's is there too.
enum class OffWrite { whole_when_ours_leads, ours_only };

Result<bool> take_ours_off(const std::string& service, const std::vector<std::uint16_t>& ports,
                           ServiceRole role, OffWrite how) {
  // Reads every kind on its own. The combined getter would show only the first enabled kind and
  // could hide ours behind another program's proxy.
  auto settings = networksetup_get_proxies(service);
  if (!settings) return failure(kReadFailure, settings.error(), role, service);
  // The first enabled setting in read order, standing for the one the getter reports; it is end()
  // when none is on.
  const auto leading = std::find_if(settings->begin(), settings->end(),
                                    [](const ProxySetting& setting) { return setting.enabled; });
  const auto is_own = [&](const ProxySetting& setting) { return is_ours(setting, ports); };
  // Nothing of ours means nothing is written, and the answer is false.
  if (std::none_of(settings->begin(), settings->end(), is_own)) return false;
  // The whole off record switches off all three kinds and empties the bypass list. That includes
  // enabled kinds behind ours that are not ours.
  if (how == OffWrite::whole_when_ours_leads && leading != settings->end() && is_own(*leading)) {
    if (auto written = write_off(service); !written) {
      return failure(kClearFailure, written.error(), role, service);
    }
  } else {
    // Switches off each kind that is ours and stops at the first failure. Kinds already switched
    // off stay off.
    for (const auto& setting : *settings) {
      if (!is_own(setting)) continue;
      if (auto off = networksetup_switch_off(service, setting.kind); !off) {
        return failure(kClearFailure, off.error(), role, service);
      }
    }
  }
  // The read-back runs with Look::after_write, so a setting that did not take fails as a clear.
  if (auto off = ours_off(service, ports, role, Look::after_write); !off) return Error{off.error()};
  logger()->info("[system-proxy] disabled on {}", service);
  // True only when some setting of ours was found and the read-back shows none left.
  return true;
}

}  // namespace

Result<SystemProxyRecord> read_system_proxy(BypassDomains bypass) {
  return networksetup_get_proxy(bypass);
}

Status write_system_proxy(const SystemProxyRecord& record) {
  return networksetup_set_proxy(record);
}

Status check_local_port(std::uint16_t port) {
  // Only 0 is refused; the text embeds the number, so it reads "端口 0 …".
  if (port == 0) return Error{fmt::format("端口 {} 无效，请在设置中更换端口", port)};
  return ok_status();
}

Status check_proxy_target(const std::string& host, std::uint16_t port) {
  if (!is_host_or_address(host)) {
    return Error{fmt::format("系统代理地址无效（只接受 IP 地址或主机名）: {}", quoted_text(host))};
  }
  return check_local_port(port);
}

Status set_system_proxy(const std::string& host, std::uint16_t port) {
  // The target is checked before the active service is looked up, so an invalid target fails
  // without running route or networksetup. set_system_proxy_on checks again for callers that reach
  // it directly.
  if (auto target = check_proxy_target(host, port); !target) return target;
  auto service = active_network_service();
  if (!service) return Error{fmt::format("设置系统代理失败: {}", service.error())};
  return set_system_proxy_on(*service, host, port);
}

Status set_system_proxy_on(const std::string& service, const std::string& host,
                           std::uint16_t port) {
  if (auto target = check_proxy_target(host, port); !target) return target;
  if (auto written = networksetup_set_proxy(service, {true, host, port, kProxyBypass}); !written) {
    return Error{fmt::format("设置系统代理失败: {}", written.error())};
  }
  // The getter reports the first enabled kind. The comparison below therefore covers that kind
  // only, and compares the host byte for byte.
  auto back = networksetup_get_proxy(service);
  if (!back) return Error{back.error()};
  // Logged before the comparison, so a mismatch is also logged with what was read back.
  logger()->info("[system-proxy] enabled={} target={}:{}", back->enable, back->host, back->port);
  if (!back->enable || back->host != host || back->port != port) return Error{kProxyNotApplied};
  return ok_status();
}

Status disable_system_proxy(const std::vector<std::uint16_t>& own_ports) {
  auto service = active_network_service();
  if (!service) return clear_failure(service.error());
  return disable_system_proxy_on(*service, own_ports);
}

Status disable_system_proxy_on(const std::string& service,
                               const std::vector<std::uint16_t>& own_ports) {
  // The off record is written whether or not the proxy is ours. Only the read-back decides
  // success.
  if (auto written = write_off(service); !written) return clear_failure(written.error());
  if (auto off = ours_off(service, own_ports, ServiceRole::active, Look::after_write); !off) {
    return off;
  }
  logger()->info("[system-proxy] disabled");
  return ok_status();
}

Result<std::vector<ProxySetting>> own_proxies_on(const std::string& service,
                                                 const std::vector<std::uint16_t>& ports) {
  auto settings = networksetup_get_proxies(service);
  if (!settings) return Error{settings.error()};
  std::vector<ProxySetting> ours;
  for (auto& setting : *settings) {
    // Moving out of `settings` is fine because that vector is local and is not read again.
    if (is_ours(setting, ports)) ours.push_back(std::move(setting));
  }
  return ours;
}

// The watchdog asks every 15 s on the event-loop thread, and neither answer has the bypass list.
Result<SystemProxyInfo> get_system_proxy_info() {
  // Skipping the bypass list spares one networksetup call on each watchdog poll.
  auto record = read_system_proxy(BypassDomains::skip);
  if (!record) return read_failure(record.error());
  return SystemProxyInfo{record->enable, std::move(record->host), record->port};
}

Result<bool> is_system_proxy_enabled() {
  auto record = read_system_proxy(BypassDomains::skip);
  if (!record) return read_failure(record.error());
  return record->enable;
}

bool is_own_loopback_host(std::string_view host) {
  // Empty or whitespace-only text is never loopback.
  const auto begin = host.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return false;
  const auto end = host.find_last_not_of(" \t\r\n\v\f");
  std::string folded(host.substr(begin, end - begin + 1));
  // ASCII-only lower-casing: "LocalHost" becomes "localhost", and other bytes pass unchanged.
  std::transform(folded.begin(), folded.end(), folded.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return std::find(kOwnHosts.begin(), kOwnHosts.end(), folded) != kOwnHosts.end();
}

Result<bool> clear_system_proxy_if_ours(const std::vector<std::uint16_t>& ports) {
  auto service = active_network_service();
  if (!service) return read_failure(service.error());
  return clear_system_proxy_if_ours_on(*service, ports);
}

Result<bool> clear_system_proxy_if_ours_on(const std::string& service,
                                           const std::vector<std::uint16_t>& ports,
                                           ServiceRole role) {
  return take_ours_off(service, ports, role, OffWrite::whole_when_ours_leads);
}

Result<bool> take_own_proxies_off(const std::string& service,
                                  const std::vector<std::uint16_t>& ports, ServiceRole role) {
  return take_ours_off(service, ports, role, OffWrite::ours_only);
}

Status check_own_proxies_off(const std::string& service, const std::vector<std::uint16_t>& ports,
                             ServiceRole role) {
  // Look::alone, so a failed read carries the read prefix, not the clear prefix.
  return ours_off(service, ports, role, Look::alone);
}

}  // namespace quorvane::tunnel
