#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/result.h"
#include "tunnel/system_proxy.h"

namespace quorvane::tunnel {

inline constexpr char kProxyBypass[] = "127.0.0.1,localhost,*.local";
inline constexpr char kProxyNotApplied[] = "系统代理设置未生效";

// What get_system_proxy_info answers: the record without the bypass list.
struct SystemProxyInfo {
  bool enable = false;
  std::string host;
  std::uint16_t port = 0;
};

// The platform getter and setter; their failure texts pass through unchanged.
Result<SystemProxyRecord> read_system_proxy(BypassDomains bypass = BypassDomains::read);
Status write_system_proxy(const SystemProxyRecord& record);

// Refuses a proxy target that cannot be one: a host that is neither an IP address nor a host name
// (empty, a path, spaces or control characters), and port 0.
Status check_proxy_target(const std::string& host, std::uint16_t port);

// The refusal of port 0 where a local port is asked for (proxy and core inbound).
Status check_local_port(std::uint16_t port);

// Points the web, secure-web and SOCKS proxies at host:port with the fixed bypass list and reads
// the setting back; fails unless enable, host (byte for byte) and port read back as written.
// A target that check_proxy_target refuses is not written.
Status set_system_proxy(const std::string& host, std::uint16_t port);

// Writes the off record (127.0.0.1:10808, empty bypass) unconditionally.
Status disable_system_proxy();

// set_system_proxy and disable_system_proxy on one network service by name (the active one, as the
// caller found it), with the same failure texts.
Status set_system_proxy_on(const std::string& service, const std::string& host, std::uint16_t port);
Status disable_system_proxy_on(const std::string& service);

Result<SystemProxyInfo> get_system_proxy_info();
Result<bool> is_system_proxy_enabled();

// Turns the proxy off only when it is on, points at loopback ("127.0.0.1", "localhost", "::1",
// "[::1]" after trimming and lower-casing) and at one of `ports`; true when it did.
Result<bool> clear_system_proxy_if_ours(const std::vector<std::uint16_t>& ports);

// Whose the service is that an operation addresses: the active one, or one the proxy was set on
// before the default route moved, whose name the failure texts then carry.
enum class ServiceRole { active, recorded };

// clear_system_proxy_if_ours on one network service by name.
Result<bool> clear_system_proxy_if_ours_on(const std::string& service,
                                           const std::vector<std::uint16_t>& ports,
                                           ServiceRole role = ServiceRole::active);

// Whether a host text names this computer's loopback as the start-up clean-up understands it.
bool is_own_loopback_host(std::string_view host);

}  // namespace quorvane::tunnel
