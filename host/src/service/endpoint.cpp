/*
 * Reads, writes and builds the endpoint data kept in endpoint_cache.json and delivered with the
 * remote list, and compares loose version strings. The readers are strict: each required key must
 * be present with the right type. One bad element makes a whole array invalid, and with it the
 * whole cache. to_json writes keys in a fixed order through the ordered Json type, and
 * write_endpoint_cache dumps that tree. parse_semver and compare_semver read versions leniently,
 * counting any unreadable piece as 0.
 */
#include "service/endpoint.h"

#include <charconv>

#include "service/build_settings.h"
#include "service/strict_json.h"

namespace quorvane::service {
namespace {

constexpr char kDefaultRegion[] = "global";
constexpr std::uint8_t kDefaultPriority = 1;
constexpr int kCacheIndent = 2;

// Any missing key or a non-object element yields nullopt rather than a partly filled endpoint.
std::optional<ApiEndpoint> read_endpoint(const strict_json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  ApiEndpoint e;
  if (!strict_json::get(value, "url", e.url) || !strict_json::get(value, "region", e.region) ||
      !strict_json::get(value, "priority", e.priority)) {
    return std::nullopt;
  }
  return e;
}

std::optional<std::vector<ApiEndpoint>> read_endpoint_array(const strict_json::Value& object,
                                                            const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<ApiEndpoint> out;
  out.reserve(it->size());
  for (const auto& item : *it) {
    auto e = read_endpoint(item);
    // One bad element rejects the whole array, so a list is never kept in part.
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

// One piece of a loose version: optional "+", then decimal digits that fit 32 bits; else 0.
std::uint32_t loose_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint32_t value = 0;
  const char* end = piece.data() + piece.size();
  auto [ptr, ec] = std::from_chars(piece.data(), end, value);
  // Trailing text and values above 4294967295 both give 0: "3-beta" and "4294967296" each read as
  // 0.
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

}  // namespace

std::optional<ClientVersionInfo> read_client_version_info(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  ClientVersionInfo v;
  if (!strict_json::get(value, "latest_version", v.latest_version) ||
      !strict_json::get(value, "min_version", v.min_version) ||
      !strict_json::get(value, "update_url", v.update_url) ||
      !strict_json::get(value, "changelog", v.changelog) ||
      !strict_json::get(value, "force_message", v.force_message)) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::vector<ApiEndpoint>> read_endpoint_list(const nlohmann::json& object,
                                                           const char* key) {
  return read_endpoint_array(object, key);
}

std::vector<ApiEndpoint> default_endpoints(std::string_view web_host) {
  return {ApiEndpoint{"https://" + std::string(web_host) + "/api/v1", kDefaultRegion,
                      kDefaultPriority}};
}

std::vector<ApiEndpoint> default_chat_endpoints(std::string_view web_host) {
  return {ApiEndpoint{"https://" + std::string(web_host), kDefaultRegion, kDefaultPriority}};
}

std::vector<ApiEndpoint> default_endpoints() { return default_endpoints(build::kServiceWebHost); }

std::vector<ApiEndpoint> default_chat_endpoints() {
  return default_chat_endpoints(build::kServiceWebHost);
}

// Probe state starts empty: no latency, no failure time, zero failures, circuit closed.
EndpointHealth fresh_endpoint_health(const ApiEndpoint& endpoint) {
  EndpointHealth h;
  h.url = endpoint.url;
  h.region = endpoint.region;
  h.priority = endpoint.priority;
  return h;
}

ApiEndpoint to_api_endpoint(const EndpointHealth& health) {
  return ApiEndpoint{health.url, health.region, health.priority};
}

Json to_json(const ApiEndpoint& endpoint) {
  Json j = Json::object();
  j["url"] = endpoint.url;
  j["region"] = endpoint.region;
  j["priority"] = endpoint.priority;
  return j;
}

Json to_json(const ClientVersionInfo& info) {
  Json j = Json::object();
  j["latest_version"] = info.latest_version;
  j["min_version"] = info.min_version;
  j["update_url"] = info.update_url;
  j["changelog"] = info.changelog;
  j["force_message"] = info.force_message;
  return j;
}

Json to_json(const EndpointCache& cache) {
  Json endpoints = Json::array();
  for (const auto& e : cache.endpoints) endpoints.push_back(to_json(e));
  Json chat = Json::array();
  for (const auto& e : cache.chat_endpoints) chat.push_back(to_json(e));
  Json j = Json::object();
  j["endpoints"] = std::move(endpoints);
  j["version"] = cache.version;
  j["is_china_network"] = cache.is_china_network;
  j["chat_endpoints"] = std::move(chat);
  j["client_version"] = to_json(cache.client_version);
  return j;
}

std::optional<EndpointCache> parse_endpoint_cache(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root || !root->is_object()) return std::nullopt;
  EndpointCache cache;
  auto endpoints = read_endpoint_array(*root, "endpoints");
  auto chat = read_endpoint_array(*root, "chat_endpoints");
  // client_version is required too, so a cache without it is rejected.
  auto client_version = root->contains("client_version")
                            ? read_client_version_info(root->at("client_version"))
                            : std::nullopt;
  // Both arrays and client_version are read first; the cache is returned only when all five parts
  // succeed.
  if (!endpoints || !chat || !client_version ||
      !strict_json::get(*root, "version", cache.version) ||
      !strict_json::get(*root, "is_china_network", cache.is_china_network)) {
    return std::nullopt;
  }
  cache.endpoints = std::move(*endpoints);
  cache.chat_endpoints = std::move(*chat);
  cache.client_version = std::move(*client_version);
  return cache;
}

std::optional<std::string> write_endpoint_cache(const EndpointCache& cache) {
  try {
    // The library's escaping is the file's: quote, backslash and control characters only,
    // \u00xx in lower-case hex, everything else raw UTF-8.
    return to_json(cache).dump(kCacheIndent);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

VersionTriple parse_semver(std::string_view text) {
  VersionTriple t;
  std::uint32_t* slots[] = {&t.major, &t.minor, &t.patch};
  size_t start = 0;
  for (std::uint32_t* slot : slots) {
    if (start > text.size()) break;
    const size_t dot = text.find('.', start);
    const size_t end = dot == std::string_view::npos ? text.size() : dot;
    *slot = loose_piece(text.substr(start, end - start));
    // With no further dot, the remaining slots keep their default 0; an empty text gives 0.0.0.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return t;
}

int compare_semver(std::string_view a, std::string_view b) {
  const VersionTriple x = parse_semver(a);
  const VersionTriple y = parse_semver(b);
  const std::uint32_t xs[] = {x.major, x.minor, x.patch};
  const std::uint32_t ys[] = {y.major, y.minor, y.patch};
  for (int i = 0; i < 3; ++i) {
    // The first differing piece decides: "1.2.10" against "1.10.0" differs at the minor piece, 2 <
    // 10, so the result is -1.
    if (xs[i] != ys[i]) return xs[i] < ys[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace quorvane::service
