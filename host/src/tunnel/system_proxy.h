#pragma once

#include <cstdint>
#include <string>

#include "support/result.h"

namespace quorvane::tunnel {

// The system-proxy record the platform getter reports and the setter takes.
struct SystemProxyRecord {
  bool enable = false;
  std::string host;
  std::uint16_t port = 0;
  std::string bypass;  // entries separated by ","
};

inline constexpr char kNoNetworkService[] = "failed to get default network interface";
inline constexpr char kUnparsable[] = "failed to parse string";

// The macOS getter and setter over `networksetup`, for the network service that carries the
// default route. Get: the SOCKS proxy when enabled, else the secure-web one, else the web one,
// else the SOCKS host and port switched off; bypass domains joined with ",". Set: host, port and
// state of the SOCKS, secure-web and web proxies in that order, then the bypass domains. The
// setter fails only when a tool cannot be run or no service is found; reading back tells whether
// the change took effect. A getter told to skip the bypass domains leaves `bypass` empty and runs
// one tool fewer.
enum class BypassDomains { read, skip };
Result<SystemProxyRecord> networksetup_get_proxy(BypassDomains bypass = BypassDomains::read);
Status networksetup_set_proxy(const SystemProxyRecord& record);

}  // namespace quorvane::tunnel
