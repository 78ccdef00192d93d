#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "tunnel/places.h"

namespace quorvane::tunnel {

inline constexpr char kConfigFileName[] = "config.json";
inline constexpr char kRestartWithoutConfig[] = "没有配置文件，无法重启";

// The core executable, `bin/xray` in the resource directory; it must exist.
Result<std::filesystem::path> get_xray_path(const Places& places);

// The configuration directory, created with its parents when missing.
Result<std::filesystem::path> get_config_dir(const Places& places);

// How long a start waits for the core's inbounds to accept: a real core binds well under a
// second.
inline constexpr std::chrono::milliseconds kCoreReadyDeadline{3'000};

// Stops the core this process holds, writes `config` verbatim to config.json and starts the core
// with it, then answers once the core is up: every inbound of the configuration on an address of
// this machine accepts (wildcard listens are reached on loopback) and, where that does not show
// the core opened them itself (a port another program held before, an inbound that cannot be
// checked, none at all), the core still runs a moment later. A core that ends before fails the
// start with its own output ("启动 xray 失败: {}") and leaves no core held. One that still runs
// at the deadline counts as up. Its standard output and error reach the host's own.
Status start_xray(const Places& places, std::string_view config);

// start_xray that also needs 127.0.0.1:port to accept by the deadline: a core that still does
// not is stopped and fails the start, leaving no core running.
Status start_xray_and_wait(const Places& places, std::string_view config, std::uint16_t port,
                           std::chrono::milliseconds deadline = kCoreReadyDeadline);

// Kills the held core with SIGKILL and reaps it, all under the core lock. Nothing held: success.
Status stop_xray();

// Starts the core again from the stored config.json, as start_xray does.
Status restart_xray(const Places& places);

// Whether the held core still runs, asked without waiting; forgets a core that has ended.
bool is_xray_running();

// "running", or "crashed" when the caller saw it running before, else "stopped".
std::string check_xray_health(bool was_running);

// Kills (one `kill -9`) every process whose command line starts with this installation's core
// path followed by white space or its end; answers how many it found.
Result<std::size_t> kill_orphan_xray(const Places& places);

// Ports of the stored configuration's local inbounds, in order, duplicates kept; never fails.
std::vector<std::uint16_t> local_inbound_ports(const Places& places);

// The check a core start makes first: free when a core runs (it holds the port and is replaced),
// else the loopback listener test.
Status ensure_port_available(std::uint16_t port);

// One inbound as a start looks for it: the address that reaches it (loopback for a wildcard
// listen) and its port.
struct InboundEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const InboundEndpoint&) const = default;
};

// What a configuration asks the core to listen on, as far as a start can see it accepting.
struct ConfigInbounds {
  // The inbounds on an IP address ("0.0.0.0" when `listen` is missing) with a fixed port, in
  // order, each address once.
  std::vector<InboundEndpoint> endpoints;
  // False when an inbound is not of that kind (a socket path, a name, a port range or 0) or the
  // inbounds are no array: seeing every endpoint accept then does not mean the core opened all.
  bool every_inbound = true;
  // Whether the text is a JSON object at all; the core refuses anything else.
  bool json = true;
};

// The line of a core's output that says why it ended: the "Failed to start" line a real core ends
// with, else the last line that is not blank.
inline constexpr std::string_view kCoreFatalPrefix = "Failed to start";
std::string core_error_line(std::string_view output);

// Pure helpers, exposed for tests.
ConfigInbounds inbound_endpoints_of(std::string_view config_text);
std::vector<std::uint16_t> local_inbound_ports_of(std::string_view config_text);
std::string escape_for_regex(std::string_view text);
std::string orphan_pattern(const std::filesystem::path& core_path);
// A path in double quotes with backslashes, quotes and control characters escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace quorvane::tunnel
