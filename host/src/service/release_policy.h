#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::service {

// Strict version test for a policy's own versions: three pieces of ASCII digits, each an
// unsigned 32-bit value without leading zeros.
bool valid_version(std::string_view text);

// The release check's answer; every member a string, empty when absent.
struct VersionCheckResult {
  std::string status;  // "ok", "update_available" or "force_update"
  std::string current_version;
  std::string latest_version;
  std::string min_version;
  std::string update_url;
  std::string changelog;
  std::string force_message;  // always empty: the policy has no such field

  bool operator==(const VersionCheckResult&) const = default;
};

nlohmann::ordered_json to_json(const VersionCheckResult& result);

// The service's release policy for one platform.
struct PlatformRelease {
  std::string platform;
  std::optional<std::string> release_platform;  // e.g. "darwin-aarch64"
  bool available = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> min_version;  // absent or empty: no minimum
  std::optional<std::string> url;
  std::optional<std::string> changelog;

  // Evaluates the policy for this client; nullopt when the policy is not usable for it.
  std::optional<VersionCheckResult> result(std::string_view current_version, std::string_view os,
                                           std::string_view arch) const;

  bool operator==(const PlatformRelease&) const = default;
};

// Reads a policy object strictly: `platform` and `available` required, null means absent, unknown
// keys skipped, duplicates and wrong types fail.
std::optional<PlatformRelease> read_platform_release(const nlohmann::json& value);
std::optional<PlatformRelease> parse_platform_release(std::string_view text);

// Compact JSON, all seven keys in order, absent fields as null. Fails only on invalid UTF-8.
std::optional<std::string> write_platform_release(const PlatformRelease& policy);

// The service's answer to the release request.
struct ReleaseEnvelope {
  bool success = false;
  std::optional<PlatformRelease> data;
};

std::optional<ReleaseEnvelope> parse_release_envelope(std::string_view text);

}  // namespace quorvane::service
