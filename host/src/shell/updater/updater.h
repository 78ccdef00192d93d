#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/updater/minisign.h"
#include "support/result.h"

namespace quorvane::shell {

// What a check found: the published version and what the download and install need.
struct UpdateRecord {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // the package
  std::string signature;  // base64 of the package's minisign signature file
};

// One HTTP GET as the updater needs it. `on_chunk` (may be empty) is called for every piece of
// the body with its length and the announced Content-Length, if any.
struct UpdaterResponse {
  long status = 0;
  std::string body;
};
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using UpdaterFetch =
    std::function<Result<UpdaterResponse>(const std::string& url, const ChunkCallback& on_chunk)>;

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};

class Updater;

// Makes an updater in two steps, so a refused endpoint list and an updater that cannot be built
// (unreadable key, bad running version) stay apart.
class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterConfig config, std::string current_version, UpdaterFetch fetch,
                 std::string target = "darwin-aarch64");

  // Replaces the endpoint list; refuses it as a whole when any URL is not https.
  Status endpoints(std::vector<std::string> urls);

  Result<Updater> build() const;

 private:
  UpdaterConfig config_;
  std::string current_version_;
  UpdaterFetch fetch_;
  std::string target_;
};

// The self-update plug-in's engine: asks update endpoints for a manifest, downloads and verifies
// the package it names, and swaps it in for the running bundle.
class Updater {
 public:
  // Both builder steps at once: the endpoint list's refusal or the build's failure.
  static Result<Updater> build(UpdaterConfig config, std::string current_version,
                               UpdaterFetch fetch, std::string target = "darwin-aarch64");

  // Asks the endpoints in order and takes the first usable manifest; nullopt when the published
  // version is not newer than the running one.
  Result<std::optional<UpdateRecord>> check() const;

  // The verified package bytes.
  Result<std::string> download(const UpdateRecord& update, const ChunkCallback& on_chunk) const;

  // Replaces the bundle at `bundle` with the package.
  static Status install(std::string_view package, const std::filesystem::path& bundle);

 private:
  friend class UpdaterBuilder;
  Updater(UpdaterConfig config, minisign::PublicKey key, std::string current_version,
          UpdaterFetch fetch, std::string target);

  UpdaterConfig config_;
  minisign::PublicKey key_;
  std::string current_version_;
  UpdaterFetch fetch_;
  std::string target_;
};

// Reads an update manifest for `target` (see README: flat or per-platform form).
Result<UpdateRecord> parse_update_manifest(std::string_view json, std::string_view target);

// Orders "MAJOR.MINOR.PATCH[-PRE][+BUILD]" versions (a leading "v" is allowed); nullopt when
// either side does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The ".app" folder the running executable lives in.
Result<std::filesystem::path> running_bundle_path();

}  // namespace quorvane::shell
