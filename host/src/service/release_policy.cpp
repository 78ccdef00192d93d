/*
 * Reads, writes and evaluates a platform release policy. A policy is parsed strictly from JSON,
 * either alone or inside a success/data envelope, and is written back with every key present.
 * `result` decides ok, update_available or force_update for a current version. It ignores policies
 * for another OS. When a release is available, it also requires a matching package platform, valid
 * three-part versions, a minimum no higher than the latest, and an https link without credentials.
 */
#include "service/release_policy.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "service/endpoint.h"
#include "service/strict_json.h"
#include "support/url.h"

namespace quorvane::service {
namespace {

constexpr char kStatusOk[] = "ok";
constexpr char kStatusUpdate[] = "update_available";
constexpr char kStatusForce[] = "force_update";

bool valid_piece(std::string_view piece) {
  // A piece must be non-empty and all digits: "12" passes, while "", "1a" and "-1" fail.
  if (piece.empty()) return false;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A value above the uint32 range, such as "4294967296", fails here because from_chars reports an
  // out-of-range error.
  if (ec != std::errc() || ptr != piece.data() + piece.size()) return false;
  // "0" passes, while "01" fails because it prints back as "1".
  return std::to_string(value) == piece;  // no leading zeros
}

// The package platform name of an operating system: macOS packages are published as darwin.
std::string package_platform(std::string_view os) {
  // "macos" maps to "darwin" and every other name is kept, so macos on aarch64 expects
  // "darwin-aarch64".
  return os == "macos" ? "darwin" : std::string(os);
}

bool https_without_credentials(const std::string& url) {
  auto parsed = support::parse_url(url);
  // Any user name or password, even an empty password, rejects the url.
  return parsed && parsed->scheme == "https" && parsed->user.empty() && !parsed->has_password;
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  // An absent value becomes JSON null, so the written policy always carries the key.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool valid_version(std::string_view text) {
  int pieces = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const size_t end = dot == std::string_view::npos ? text.size() : dot;
    if (!valid_piece(text.substr(start, end - start))) return false;
    ++pieces;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces == 3;
}

nlohmann::ordered_json to_json(const VersionCheckResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["status"] = r.status;
  j["current_version"] = r.current_version;
  j["latest_version"] = r.latest_version;
  j["min_version"] = r.min_version;
  j["update_url"] = r.update_url;
  j["changelog"] = r.changelog;
  j["force_message"] = r.force_message;
  return j;
}

std::optional<VersionCheckResult> PlatformRelease::result(std::string_view current_version,
                                                          std::string_view os,
                                                          std::string_view arch) const {
  // A policy for another OS yields nullopt, so the caller tries its next source.
  if (platform != os) return std::nullopt;
  const std::string latest = latest_version.value_or("");
  const std::string minimum = min_version.value_or("");
  const std::string link = url.value_or("");
  std::string status = kStatusOk;
  // An unavailable release yields "ok" without any version checks, even when no versions are
  // given.
  if (available) {
    if (release_platform != package_platform(os) + "-" + std::string(arch)) return std::nullopt;
    if (!valid_version(latest)) return std::nullopt;
    const bool has_minimum = !minimum.empty();
    // A minimum that compares above the latest, such as min 2.0.0 with latest 1.5.0, rejects the
    // policy.
    if (has_minimum && (!valid_version(minimum) || compare_semver(minimum, latest) > 0))
      return std::nullopt;
    if (!https_without_credentials(link)) return std::nullopt;
    // With min 1.1.0 and latest 1.2.0, current 1.0.0 gives force_update, 1.1.5 gives
    // update_available and 1.2.0 gives ok.
    if (has_minimum && compare_semver(current_version, minimum) < 0) {
      status = kStatusForce;
    } else if (compare_semver(current_version, latest) < 0) {
      status = kStatusUpdate;
    }
  }
  // The force message is always empty here.
  return VersionCheckResult{status, std::string(current_version), latest, minimum,
                            link,   changelog.value_or(""),       ""};
}

std::optional<PlatformRelease> read_platform_release(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  PlatformRelease p;
  // platform and available are required; any field that strict_json::get or get_optional refuses
  // rejects the whole policy.
  if (!strict_json::get(value, "platform", p.platform) ||
      !strict_json::get(value, "available", p.available) ||
      !strict_json::get_optional(value, "release_platform", p.release_platform) ||
      !strict_json::get_optional(value, "latest_version", p.latest_version) ||
      !strict_json::get_optional(value, "min_version", p.min_version) ||
      !strict_json::get_optional(value, "url", p.url) ||
      !strict_json::get_optional(value, "changelog", p.changelog)) {
    return std::nullopt;
  }
  return p;
}

std::optional<PlatformRelease> parse_platform_release(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root) return std::nullopt;
  return read_platform_release(*root);
}

std::optional<std::string> write_platform_release(const PlatformRelease& policy) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["platform"] = policy.platform;
  j["release_platform"] = optional_json(policy.release_platform);
  j["available"] = policy.available;
  j["latest_version"] = optional_json(policy.latest_version);
  j["min_version"] = optional_json(policy.min_version);
  j["url"] = optional_json(policy.url);
  j["changelog"] = optional_json(policy.changelog);
  try {
    // Key order is fixed by ordered_json; dump throws on strings that are not valid UTF-8, which
    // becomes nullopt.
    return j.dump();
  } catch (const nlohmann::ordered_json::exception&) {
    return std::nullopt;
  }
}

std::optional<ReleaseEnvelope> parse_release_envelope(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root || !root->is_object()) return std::nullopt;
  ReleaseEnvelope envelope;
  if (!strict_json::get(*root, "success", envelope.success)) return std::nullopt;
  auto data = root->find("data");
  // An absent or null data field leaves the envelope without data, but data that is present and
  // unreadable rejects the whole envelope.
  if (data != root->end() && !data->is_null()) {
    envelope.data = read_platform_release(*data);
    if (!envelope.data) return std::nullopt;
  }
  return envelope;
}

}  // namespace quorvane::service
