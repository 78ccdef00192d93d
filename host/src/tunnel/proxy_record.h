#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/result.h"
#include "tunnel/places.h"

namespace quorvane::tunnel {

inline constexpr char kProxyRecordFileName[] = "proxy_state.json";

// proxy_state.json beside config.json: {"ports":[...]}, the ports this host may have pointed the
// system proxy at since it last cleared it. It outlives a crash, so the start-up clean-up knows a
// proxy the dead run set even after config.json was rewritten for another port. Written whole
// through a temporary file and a rename; removed when the proxy is cleared.

// The recorded ports; empty when there is no record or it cannot be read.
std::vector<std::uint16_t> recorded_proxy_ports(const Places& places);

// set_system_proxy with the record kept: before the proxy moves the record names `port` besides
// the ports recorded so far (a crash in between leaves both known), after a successful set only
// `port`. A record that cannot be written is logged and does not stop the set.
Status set_own_system_proxy(const Places& places, const std::string& host, std::uint16_t port);

// disable_system_proxy, then the record removed; it stays when the proxy could not be cleared.
Status clear_own_system_proxy(const Places& places);

// Removes the record (the start-up clean-up, once the proxy it names is off or not ours).
void forget_proxy_record(const Places& places);

}  // namespace quorvane::tunnel
