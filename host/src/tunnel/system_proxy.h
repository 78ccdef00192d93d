#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace quorvane::tunnel {

// The system-proxy record the platform getter reports and the setter takes.
struct SystemProxyRecord {
  bool enable = false;
  std::string host;
  std::uint16_t port = 0;
  std::string bypass;  // entries separated by ","
};

// The three proxies a service has, in the order the setter writes them.
enum class ProxyKind { socks, secure_web, web };
inline constexpr ProxyKind kProxyKinds[] = {ProxyKind::socks, ProxyKind::secure_web,
                                            ProxyKind::web};

// One of a service's proxies as networksetup reports it.
struct ProxySetting {
  ProxyKind kind = ProxyKind::socks;
  bool enabled = false;
  std::string host;
  std::uint16_t port = 0;
};

inline constexpr char kNoNetworkService[] = "failed to get default network interface";
inline constexpr char kUnparsable[] = "failed to parse string";

// The macOS getter and setter over `networksetup`, for the network service that carries the
// default route or for one named service. Get: the SOCKS proxy when enabled, else the secure-web
// one, else the web one, else the SOCKS host and port switched off; bypass domains joined with ",".
// Set: host, port and state of the SOCKS, secure-web and web proxies in that order, then the
// bypass domains. The setter fails only when a tool cannot be run or no service is found; reading
// back tells whether the change took effect. A getter told to skip the bypass domains leaves
// `bypass` empty and runs one tool fewer.
enum class BypassDomains { read, skip };
Result<SystemProxyRecord> networksetup_get_proxy(BypassDomains bypass = BypassDomains::read);
Status networksetup_set_proxy(const SystemProxyRecord& record);
Result<SystemProxyRecord> networksetup_get_proxy(const std::string& service,
                                                 BypassDomains bypass = BypassDomains::read);
Status networksetup_set_proxy(const std::string& service, const SystemProxyRecord& record);

// Each of the service's three proxies, in kProxyKinds order; unlike the getter's record, which
// shows only the first that is on, it tells which are on. Fails as the getter does.
Result<std::vector<ProxySetting>> networksetup_get_proxies(const std::string& service);

// Switches one proxy of the service off, leaving its host and port and the other two alone.
Status networksetup_switch_off(const std::string& service, ProxyKind kind);

// The name of the network service whose device carries the default route (`route -n get
// default`, then the service order listing); kNoNetworkService when there is none, networksetup's
// own words when the listing fails.
Result<std::string> active_network_service();

// Every network service by name, and the active one when a default route names the device of one.
// Fails when the services cannot be listed: networksetup fails (its own words), or names none
// (kNoNetworkService). Only a service a successful listing leaves out is gone.
struct NetworkServices {
  std::vector<std::string> names;
  std::optional<std::string> active;
};
Result<NetworkServices> network_services();

}  // namespace quorvane::tunnel
