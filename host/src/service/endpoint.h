#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::service {

using Json = nlohmann::ordered_json;

// One API or chat endpoint. For API endpoints `url` ends in "/api/v1".
struct ApiEndpoint {
  std::string url;
  std::string region;         // "global" or "cn" in practice; any text is kept
  std::uint8_t priority = 0;  // lower is preferred

  bool operator==(const ApiEndpoint&) const = default;
};

// An endpoint as lists show it: the same three fields.
using EndpointInfo = ApiEndpoint;

// Version information delivered with the signed remote list; part of the signed message.
struct ClientVersionInfo {
  std::string latest_version;
  std::string min_version;
  std::string update_url;
  std::string changelog;
  std::string force_message;

  bool operator==(const ClientVersionInfo&) const = default;
};

enum class CircuitState : std::uint8_t { kClosed = 0, kOpen = 1, kHalfOpen = 2 };

// The manager's entry for one API endpoint; held only in memory.
struct EndpointHealth {
  std::string url;
  std::string region;
  std::uint8_t priority = 0;
  std::optional<std::uint64_t> latency_ms;  // of the last successful probe
  std::optional<std::chrono::steady_clock::time_point> last_failure;
  std::uint32_t consecutive_failures = 0;  // since the last successful probe
  CircuitState state = CircuitState::kClosed;
};

// The content of endpoint_cache.json.
struct EndpointCache {
  std::vector<ApiEndpoint> endpoints;
  std::uint32_t version = 0;
  bool is_china_network = false;
  std::vector<ApiEndpoint> chat_endpoints;
  ClientVersionInfo client_version;

  bool operator==(const EndpointCache&) const = default;
};

// The built-in entries: one each, on the build's service web host.
std::vector<ApiEndpoint> default_endpoints();
std::vector<ApiEndpoint> default_chat_endpoints();
std::vector<ApiEndpoint> default_endpoints(std::string_view web_host);
std::vector<ApiEndpoint> default_chat_endpoints(std::string_view web_host);

EndpointHealth fresh_endpoint_health(const ApiEndpoint& endpoint);
ApiEndpoint to_api_endpoint(const EndpointHealth& health);

Json to_json(const ApiEndpoint& endpoint);
Json to_json(const ClientVersionInfo& info);
Json to_json(const EndpointCache& cache);

// Reads endpoint_cache.json strictly: every key required, unknown keys skipped; a duplicate
// key, a wrong type or an out-of-range number makes the whole text invalid.
std::optional<EndpointCache> parse_endpoint_cache(std::string_view text);

// Strict readers shared with the remote list: every key required, unknown keys skipped.
std::optional<ClientVersionInfo> read_client_version_info(const nlohmann::json& value);
// The array member `key` of `object`, each element a complete endpoint object.
std::optional<std::vector<ApiEndpoint>> read_endpoint_list(const nlohmann::json& object,
                                                           const char* key);

// The file's bytes: two-space indented JSON, raw UTF-8, no final newline. Fails (nullopt) only
// when a text is not valid UTF-8.
std::optional<std::string> write_endpoint_cache(const EndpointCache& cache);

// Loose version reading: the first three dot-separated pieces as unsigned 32-bit numbers, an
// unreadable or missing piece counting as 0.
struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  bool operator==(const VersionTriple&) const = default;
};
VersionTriple parse_semver(std::string_view text);

// -1, 0 or 1 as a is less than, equal to or greater than b, piece by piece.
int compare_semver(std::string_view a, std::string_view b);

}  // namespace quorvane::service
