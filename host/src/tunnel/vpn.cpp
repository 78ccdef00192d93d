#include "tunnel/vpn.h"

#include "tunnel/proxy.h"
#include "tunnel/xray.h"

namespace quorvane::tunnel {
namespace {

constexpr char kLoopback[] = "127.0.0.1";

}  // namespace

Status start_vpn(const Places& places, std::string_view config, std::uint16_t local_port) {
  if (auto free = ensure_port_available(local_port); !free) return free;
  if (auto started = start_xray(places, config); !started) return started;
  return set_system_proxy(kLoopback, local_port);
}

Status stop_vpn() {
  if (auto off = disable_system_proxy(); !off) return off;
  return stop_xray();
}

}  // namespace quorvane::tunnel
