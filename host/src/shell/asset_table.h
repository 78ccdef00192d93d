#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quorvane::shell {

// How an embedded file's bytes are stored: brotli-compressed, or as they are (fonts and images,
// which compression would not make smaller; served straight from the program's data).
enum class AssetEncoding { kBrotli, kIdentity };

// One embedded front-end file under its absolute path ("/index.html").
struct EmbeddedAsset {
  std::string_view path;
  std::string_view stored;
  AssetEncoding encoding = AssetEncoding::kBrotli;
};

// A build-time table of the embedded front end. The lookup is a perfect hash: one hash, one
// compare.
struct AssetTable {
  const EmbeddedAsset* (*lookup)(std::string_view path) = nullptr;
  // "'sha256-<base64>'" of every script asset and of index.html's inline script.
  std::span<const std::string_view> script_hashes;
  // The policy as written into the stored index.html, hashes included.
  std::string_view content_security_policy;
  std::size_t count = 0;
};

// The table of the front end this program embeds. Defined by the library that
// quorvane_embed_assets() generates (the real front end in the app, a fixture in the tests).
const AssetTable& embedded_assets();

}  // namespace quorvane::shell
