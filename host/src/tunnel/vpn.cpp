/*
 * Chains the port checks, the core start and the system proxy change into starting and stopping
 * the tunnel, returning the first failing step's error.
 */
#include "tunnel/vpn.h"

#include "tunnel/proxy.h"
#include "tunnel/proxy_record.h"
#include "tunnel/xray.h"

namespace quorvane::tunnel {
namespace {

// start_xray_and_wait waits for the core to accept on this same loopback address, so the proxy
// points where the core was seen listening.
constexpr char kLoopback[] = "127.0.0.1";

}  // namespace

Status start_vpn(const Places& places, std::string_view config, std::uint16_t local_port) {
  if (auto port = check_local_port(local_port); !port) return port;
  if (auto free = ensure_port_available(local_port); !free) return free;
  if (auto started = start_xray_and_wait(places, config, local_port); !started) return started;
  return set_own_system_proxy(places, kLoopback, local_port);
}

Status stop_vpn(const Places& places) {
  if (auto off = clear_own_system_proxy(places); !off) return off;
  return stop_xray();
}

}  // namespace quorvane::tunnel
