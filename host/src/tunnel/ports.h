#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/result.h"

namespace quorvane::tunnel {

// Whether a TCP listener opens on 127.0.0.1 at `port` (address reuse on, so a port whose old
// connections are still closing counts as free). Port 0 always opens.
bool check_port_available(std::uint16_t port);

// The first port from `start` up to 65535 that passes check_port_available.
Result<std::uint16_t> find_available_port(std::uint16_t start);

// Whether something accepts a TCP connection on 127.0.0.1:port within `limit`.
bool accepts_connections(std::uint16_t port, std::chrono::milliseconds limit);

// The same on `address:port`; `address` is an IP address literal.
bool accepts_connections(const std::string& address, std::uint16_t port,
                         std::chrono::milliseconds limit);

// Whether `address` (an IP address literal) is one of this machine's: a socket can be bound to
// it. A connection to any other address would leave the machine.
bool is_own_address(const std::string& address);

// Milliseconds to open a TCP connection to the first address `address` resolves to (resolution
// not included), with a 5-second limit. `address` must be an IP address or a host name. Blocks
// the calling thread.
Result<std::uint64_t> measure_tcp_connect(const std::string& address, std::uint16_t port);

// measure_tcp_connect with a failure of the job itself answered as "任务执行失败: {}". Blocks the
// calling thread: the command runs it on the runtime's blocking pool.
Result<std::uint64_t> test_node_latency(const std::string& address, std::uint16_t port);

}  // namespace quorvane::tunnel
