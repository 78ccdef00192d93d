/*
 * Decides whether a newer bundle is published, fetches and verifies it, and hands it to the bundle
 * installer. UpdaterBuilder checks the endpoint list (https only) and then builds an Updater,
 * parsing the public key and checking the running version once so that later calls can rely on
 * both. check asks endpoints for a JSON manifest, parse_update_manifest picks the package for the
 * platform target and compare_versions decides whether it is newer; download then fetches the
 * package through the same fetch function and returns its bytes only when the minisign signature
 * matches.
 */
#include "shell/updater/updater.h"

#include <QCoreApplication>
#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/updater/bundle_installer.h"
#include "support/json_reader.h"
#include "support/url.h"

namespace quorvane::shell {
namespace {

constexpr long kHttpOk = 200;
constexpr long kHttpNoContent = 204;

struct Version {
  std::uint64_t parts[3] = {0, 0, 0};
  std::string pre;  // empty for a release
};

// Example: "v1.2.3-rc.1+b7" drops the "v" and "+b7", keeps "rc.1" as the pre-release and reads 1,
// 2, 3; a dash with nothing after it is refused.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view piece = text.substr(0, dot);
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v.parts[i]);
    // from_chars must consume the whole piece, which refuses signs, spaces and letters; a value
    // past 64 bits reports out of range.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (va->parts[i] != vb->parts[i]) return va->parts[i] < vb->parts[i] ? -1 : 1;
  }
  if (va->pre == vb->pre) return 0;
  if (va->pre.empty()) return 1;  // a release is newer than its pre-releases
  if (vb->pre.empty()) return -1;
  // Pre-release labels are compared as whole strings, byte by byte, so "alpha" sorts before
  // "beta".
  return va->pre < vb->pre ? -1 : 1;
}

Result<UpdateRecord> parse_update_manifest(std::string_view json, std::string_view target) {
  auto parsed = support::parse_json<nlohmann::json>(json);
  if (!parsed || !parsed->is_object()) return Error{"the update manifest is not a JSON object"};
  const nlohmann::json& doc = *parsed;
  UpdateRecord record;
  auto version = string_member(doc, "version");
  // The version text is kept as published, leading "v" included; it only has to parse.
  if (!version || !parse_version(*version)) return Error{"the update manifest has no valid version"};
  record.version = *version;
  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string()) return Error{"the update manifest's notes are not text"};
    record.notes = notes->get<std::string>();
  }
  // Without a "platforms" member the top-level object itself carries url and signature; with one,
  // only the entry for the target counts, and a missing entry is an error rather than a fall back
  // to the top level.
  const nlohmann::json* platform = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    auto entry = platforms->is_object() ? platforms->find(std::string(target)) : platforms->end();
    if (!platforms->is_object() || entry == platforms->end() || !entry->is_object()) {
      return Error{fmt::format("the update manifest has no package for {}", target)};
    }
    platform = &*entry;
  }
  auto url = string_member(*platform, "url");
  auto signature = string_member(*platform, "signature");
  if (!url || !signature) return Error{"the update manifest names no package url and signature"};
  record.url = *url;
  record.signature = *signature;
  return record;
}

Updater::Updater(UpdaterConfig config, minisign::PublicKey key, std::string current_version, UpdaterFetch fetch,
                 std::string target)
    : config_(std::move(config)),
      key_(key),
      current_version_(std::move(current_version)),
      fetch_(std::move(fetch)),
      target_(std::move(target)) {}

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config, std::string current_version,
                               UpdaterFetch fetch, std::string target)
    : config_(std::move(config)),
      current_version_(std::move(current_version)),
      fetch_(std::move(fetch)),
      target_(std::move(target)) {}

// Every URL is checked before the list is stored, so one refused URL leaves the previous list in
// place.
Status UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  for (const auto& endpoint : urls) {
    auto url = support::parse_url(endpoint);
    if (!url || url->scheme != "https") {
      return Error{fmt::format("The configured updater endpoint must use a secure protocol like `https`: {}",
                               endpoint)};
    }
  }
  config_.endpoints = std::move(urls);
  return ok_status();
}

Result<Updater> UpdaterBuilder::build() const {
  auto key = minisign::parse_public_key(config_.pubkey);
  if (!key) return Error{fmt::format("invalid updater public key: {}", key.error())};
  // The running version must parse here so that each comparison in check has a valid side.
  if (!parse_version(current_version_)) return Error{"the running version is not a valid version"};
  return Updater(config_, *key, current_version_, fetch_, target_);
}

Result<Updater> Updater::build(UpdaterConfig config, std::string current_version,
                               UpdaterFetch fetch, std::string target) {
  // Endpoints are taken out before config moves into the builder, then passed back through
  // endpoints() so they are checked like any other list.
  std::vector<std::string> urls = std::move(config.endpoints);
  UpdaterBuilder builder(std::move(config), std::move(current_version), std::move(fetch),
                         std::move(target));
  if (auto accepted = builder.endpoints(std::move(urls)); !accepted) return Error{accepted.error()};
  return builder.build();
}

Result<std::optional<UpdateRecord>> Updater::check() const {
  if (config_.endpoints.empty()) return Error{"Updater does not have any endpoints set."};
  std::string last_error = "no endpoint answered";
  for (const auto& endpoint : config_.endpoints) {
    auto response = fetch_(endpoint, {});
    if (!response) {
      last_error = response.error();
      continue;
    }
    // 204 means the endpoint has no update and ends the search at once; other non-200 answers and
    // unreadable manifests fall through to the next endpoint.
    if (response->status == kHttpNoContent) return std::optional<UpdateRecord>();
    if (response->status != kHttpOk) {
      last_error = fmt::format("{} answered with status {}", endpoint, response->status);
      continue;
    }
    auto record = parse_update_manifest(response->body, target_);
    if (!record) {
      last_error = record.error();
      continue;
    }
    // The first readable manifest decides: a version that is not newer ends the search without
    // asking later endpoints, and a comparison that fails to parse counts as not newer.
    if (compare_versions(record->version, current_version_).value_or(0) <= 0) {
      return std::optional<UpdateRecord>();
    }
    return std::optional<UpdateRecord>(std::move(record).value());
  }
  return Error{fmt::format("Could not fetch a valid release JSON from the remote: {}", last_error)};
}

Result<std::string> Updater::download(const UpdateRecord& update, const ChunkCallback& on_chunk) const {
  auto url = support::parse_url(update.url);
  // The package URL comes from the fetched manifest, so https is checked again here, apart from
  // the endpoint check.
  if (!url || url->scheme != "https") {
    return Error{fmt::format("the update package is not served over https: {}", update.url)};
  }
  auto response = fetch_(update.url, on_chunk);
  if (!response) return Error{response.error()};
  // Any 2xx status is accepted, and the whole body is held in memory before the signature is
  // checked over it.
  if (response->status < 200 || response->status >= 300) {
    return Error{fmt::format("Download request failed with status: {}", response->status)};
  }
  auto verified = minisign::verify(response->body, update.signature, key_);
  if (!verified) return Error{verified.error()};
  return std::move(response->body);
}

Status Updater::install(std::string_view package, const std::filesystem::path& bundle) {
  return install_bundle(package, bundle);
}

Result<std::filesystem::path> running_bundle_path() {
  std::filesystem::path exe = QCoreApplication::applicationFilePath().toStdString();
  // <name>.app/Contents/MacOS/<exe> on macOS; the same layout serves packaged test bundles.
  for (auto dir = exe.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    if (dir.extension() == ".app") return dir;
  }
  return Error{"the application is not running from an application bundle"};
}

}  // namespace quorvane::shell
