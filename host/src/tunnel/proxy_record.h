#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/result.h"
#include "tunnel/places.h"

namespace quorvane::tunnel {

inline constexpr char kProxyRecordFileName[] = "proxy_state.json";

// proxy_state.json beside config.json: {"ports":[...],"services":[...]}, the ports this host may
// have pointed the system proxy at since it last cleared it, and the network services (by name)
// it set the proxy on. The default route moves between services (Wi-Fi, a dock's wired port) and
// the proxy follows it, so a clear of the active service alone would leave ours on the others. The
// record outlives a crash, so the start-up clean-up knows a proxy the dead run set even after
// config.json was rewritten for another port. A record without "services" (an older one) names
// ports only. Written whole through a temporary file and a rename; removed once nothing of ours
// may be left.
struct ProxyRecord {
  std::vector<std::uint16_t> ports;
  std::vector<std::string> services;
};

// The record; empty when there is none or it cannot be read.
ProxyRecord read_proxy_record(const Places& places);

// set_system_proxy on the active service with the record kept: before the proxy moves the record
// names `port` and the service besides what it named so far (a crash in between leaves both
// known), after a successful set only `port` while the service is the only one recorded (others
// may still hold earlier ports). A record that cannot be written is logged and does not stop the
// set.
Status set_own_system_proxy(const Places& places, const std::string& host, std::uint16_t port);

// The ports counted as ours below: the recorded ones, and the local inbounds of config.json (10808
// when it names none). A proxy is ours when it is on, at loopback and at one of them; each clear
// reads the proxies of a service back after its write, and fails while ours is still on it.

// The clear of clear_proxy, stop_vpn and the exit clean-up: the active service's proxy off
// unconditionally (disable_system_proxy), and on every other recorded service ours switched off,
// which needs no default route; another program's stays. A recorded service that no longer exists
// has nothing left to clear. Without an active service (no default route) it succeeds when the
// record names services and ports, ours is off each of those, and no other service holds ours (a
// record write that failed may have left one unnamed); it fails with kNoNetworkService otherwise.
// Fails with the texts of every step that failed (joined by "; "); the record keeps its ports and
// the services that could not be cleared, for the next clear.
Status clear_own_system_proxy(const Places& places);

// The start-up clean-up's proxy step: clear_system_proxy_if_ours on the active service, and ours
// switched off every other recorded service. `cleared` tells whether a proxy was switched off;
// `failures` holds each failed step's text, and an active service that cannot be found is always
// one (config.json's ports are not recorded). The record is kept as clear_own_system_proxy keeps
// it.
struct LeftoverProxyCheck {
  bool cleared = false;
  std::vector<std::string> failures;
};
LeftoverProxyCheck clear_leftover_system_proxy(const Places& places);

}  // namespace quorvane::tunnel
