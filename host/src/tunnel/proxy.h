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

// Writes the off record (127.0.0.1:10808, empty bypass) unconditionally, then reads the proxies
// back: fails while any is still ours (own_proxies_on with `own_ports`), as when the setting does
// not take.
Status disable_system_proxy(const std::vector<std::uint16_t>& own_ports);

// set_system_proxy and disable_system_proxy on one network service by name (the active one, as the
// caller found it), with the same failure texts.
Status set_system_proxy_on(const std::string& service, const std::string& host, std::uint16_t port);
Status disable_system_proxy_on(const std::string& service,
                               const std::vector<std::uint16_t>& own_ports);

// The service's proxies that are ours: on, at a loopback host (is_own_loopback_host) and at one of
// `ports`. Each is read on its own, since the getter's record shows only the first that is on:
// another program's SOCKS proxy would hide ours on the web proxies behind it. A read that cannot
// be parsed is a failure, never "none".
Result<std::vector<ProxySetting>> own_proxies_on(const std::string& service,
                                                 const std::vector<std::uint16_t>& ports);

Result<SystemProxyInfo> get_system_proxy_info();
Result<bool> is_system_proxy_enabled();

// Turns the proxy off only when it is on, points at loopback ("127.0.0.1", "localhost", "::1",
// "[::1]" after trimming and lower-casing) and at one of `ports`; true when it did, an error when
// ours is still on after the write.
Result<bool> clear_system_proxy_if_ours(const std::vector<std::uint16_t>& ports);

// Whose the service is that an operation addresses: the active one, or another one (one the proxy
// was set on before the default route moved, say), whose name the failure texts then carry.
enum class ServiceRole { active, other };

// clear_system_proxy_if_ours on one network service by name.
Result<bool> clear_system_proxy_if_ours_on(const std::string& service,
                                           const std::vector<std::uint16_t>& ports,
                                           ServiceRole role = ServiceRole::active);

// Switches off each proxy of the service that is ours (own_proxies_on with `ports`) and only
// those: another program's stays as it is. True when it switched one off; an error when ours is
// still on after the write.
Result<bool> take_own_proxies_off(const std::string& service,
                                  const std::vector<std::uint16_t>& ports, ServiceRole role);

// Fails, naming the proxies, while any proxy of the service is ours; writes nothing.
Status check_own_proxies_off(const std::string& service, const std::vector<std::uint16_t>& ports,
                             ServiceRole role);

// Whether a host text names this computer's loopback as the start-up clean-up understands it.
bool is_own_loopback_host(std::string_view host);

}  // namespace quorvane::tunnel
