#pragma once

#include <cstdint>
#include <string_view>

#include "support/result.h"
#include "tunnel/places.h"

namespace quorvane::tunnel {

// Port check, core start and system proxy at 127.0.0.1:local_port, stopping at the first
// failure. The proxy moves only once the new core is up as start_xray sees it and accepts on the
// local port (a core that ends or never accepts there fails the start with no core left
// running). A failed proxy step leaves the new core running: nothing is rolled back.
Status start_vpn(const Places& places, std::string_view config, std::uint16_t local_port);

// System proxy off (clear_own_system_proxy: the active service and ours on every recorded one),
// then the core stopped; a failed proxy step leaves the core running.
Status stop_vpn(const Places& places);

}  // namespace quorvane::tunnel
