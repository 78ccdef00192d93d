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

// How long a start that must be verified waits for the core's local inbound to accept: a real
// core binds well under a second.
inline constexpr std::chrono::milliseconds kCoreReadyDeadline{3'000};

// Stops the core this process holds, writes `config` verbatim to config.json and starts the core
// with it. The core's own exit is only seen later through is_xray_running. Its standard output
// and error reach the host's own.
Status start_xray(const Places& places, std::string_view config);

// start_xray, then succeeds only once the core accepts connections on 127.0.0.1:port. A core that
// ends first fails the start with its own output ("启动 xray 失败: {}"); one that is still not
// accepting at the deadline is stopped and fails it too. Either way no core is left running.
Status start_xray_and_wait(const Places& places, std::string_view config, std::uint16_t port,
                           std::chrono::milliseconds deadline = kCoreReadyDeadline);

// Kills the held core with SIGKILL and reaps it, all under the core lock. Nothing held: success.
Status stop_xray();

// Starts the core again from the stored config.json.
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

// Pure helpers, exposed for tests.
std::vector<std::uint16_t> local_inbound_ports_of(std::string_view config_text);
std::string escape_for_regex(std::string_view text);
std::string orphan_pattern(const std::filesystem::path& core_path);
// A path in double quotes with backslashes, quotes and control characters escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace quorvane::tunnel
