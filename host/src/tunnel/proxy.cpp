#include "tunnel/proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "support/log.h"
#include "tunnel/text.h"

namespace quorvane::tunnel {
namespace {

const auto& logger() {
  static auto l = log::module("proxy");
  return l;
}

constexpr char kOffHost[] = "127.0.0.1";
constexpr std::uint16_t kOffPort = 10808;
constexpr std::array<std::string_view, 4> kOwnHosts = {"127.0.0.1", "localhost", "::1", "[::1]"};

constexpr std::string_view kReadFailure = "读取系统代理状态失败";
constexpr std::string_view kClearFailure = "清除系统代理失败";

// A failure's text; one on a recorded service names it, since it is not the one the user sees.
Error failure(std::string_view what, const std::string& text,
              ServiceRole role = ServiceRole::active, const std::string& service = {}) {
  if (role == ServiceRole::recorded) return Error{fmt::format("{}（{}）: {}", what, service, text)};
  return Error{fmt::format("{}: {}", what, text)};
}

Error read_failure(const std::string& text) { return failure(kReadFailure, text); }

Error clear_failure(const std::string& text) { return failure(kClearFailure, text); }

Status write_off(const std::string& service) {
  return networksetup_set_proxy(service, {false, kOffHost, kOffPort, ""});
}

}  // namespace

Result<SystemProxyRecord> read_system_proxy(BypassDomains bypass) {
  return networksetup_get_proxy(bypass);
}

Status write_system_proxy(const SystemProxyRecord& record) {
  return networksetup_set_proxy(record);
}

Status check_local_port(std::uint16_t port) {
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
  auto back = networksetup_get_proxy(service);
  if (!back) return Error{back.error()};
  logger()->info("[system-proxy] enabled={} target={}:{}", back->enable, back->host, back->port);
  if (!back->enable || back->host != host || back->port != port) return Error{kProxyNotApplied};
  return ok_status();
}

Status disable_system_proxy() {
  auto service = active_network_service();
  if (!service) return clear_failure(service.error());
  return disable_system_proxy_on(*service);
}

Status disable_system_proxy_on(const std::string& service) {
  if (auto written = write_off(service); !written) return clear_failure(written.error());
  logger()->info("[system-proxy] disabled");
  return ok_status();
}

// The watchdog asks every 15 s on the event-loop thread, and neither answer has the bypass list.
Result<SystemProxyInfo> get_system_proxy_info() {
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
  const auto begin = host.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return false;
  const auto end = host.find_last_not_of(" \t\r\n\v\f");
  std::string folded(host.substr(begin, end - begin + 1));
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
  auto record = networksetup_get_proxy(service, BypassDomains::skip);
  if (!record) return failure(kReadFailure, record.error(), role, service);
  if (!record->enable || !is_own_loopback_host(record->host)) return false;
  if (std::find(ports.begin(), ports.end(), record->port) == ports.end()) return false;
  if (auto written = write_off(service); !written) {
    return failure(kClearFailure, written.error(), role, service);
  }
  logger()->info("[system-proxy] disabled on {}", service);
  return true;
}

}  // namespace quorvane::tunnel
