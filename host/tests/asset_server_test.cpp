/*
 * Checks serve_asset, media_type and app_url against the table the packer generated from the
 * fixture front end. Expected bytes, script hashes and the policy are computed independently from
 * the fixture files on disk. Tables built by table_of cover entries the packer never writes: a
 * very large stream, corrupt streams, and a table without an entry page. Because the table's
 * lookup is a plain function pointer reading one global vector, each table_of call replaces the
 * entries of the previous table, and only the latest table may be used.
 */
#include "shell/asset_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "csp_hash.h"
#include "shell/asset_table.h"
#include "test_files.h"

namespace quorvane::shell {
namespace {

using quorvane::testing::sha256_source;

namespace fs = std::filesystem;

const fs::path kDist = fs::path(QUORVANE_FIXTURE_DIR) / "dist";

using quorvane::testing::read_file;

// Table key ("/assets/x.js") of every fixture file, sorted.
std::vector<std::string> fixture_keys() {
  // Keys carry a leading '/' and forward slashes on every platform. Sorting puts them in the path
  // order the packer uses for script hashes.
  std::vector<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file()) {
      keys.push_back("/" + entry.path().lexically_relative(kDist).generic_string());
    }
  }
  std::ranges::sort(keys);
  return keys;
}

// The fixture's one inline script: the <script> element without attributes.
std::string fixture_inline_script() {
  const std::string page = read_file(kDist / "index.html");
  // Finds the first literal "<script>" with no attributes; 8 is the length of that tag, skipped to
  // reach the script text.
  const std::size_t open = page.find("<script>");
  const std::size_t close = page.find("</script>", open);
  EXPECT_NE(open, std::string::npos);
  return page.substr(open + 8, close - open - 8);
}

// Space-separated, inline script first, then each .js file in sorted key order: the same order
// embedded_assets().script_hashes must have.
std::string fixture_policy_hashes() {
  std::string hashes = sha256_source(fixture_inline_script());
  for (const auto& key : fixture_keys()) {
    if (key.ends_with(".js")) hashes += " " + sha256_source(read_file(kDist / key.substr(1)));
  }
  return hashes;
}

std::string compress(std::string_view bytes) {
  // The buffer is sized to brotli's worst-case bound. BrotliEncoderCompress writes the real length
  // back into `size`, and the string is then shrunk to it.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A hand-made table for entries the packer never writes (corrupt, huge). The table's lookup is
// a plain function pointer, so it reads the entries from here.
std::vector<EmbeddedAsset> g_entries;

// Linear search by path. An absent path gives nullptr, which serve_asset must treat as not found.
const EmbeddedAsset* find_entry(std::string_view path) {
  auto it = std::ranges::find(g_entries, path, &EmbeddedAsset::path);
  return it == g_entries.end() ? nullptr : &*it;
}

// Replaces the global entries, so any table returned earlier now sees these entries. The count is
// taken from the new vector.
AssetTable table_of(std::vector<EmbeddedAsset> entries) {
  g_entries = std::move(entries);
  return AssetTable{&find_entry, {}, {}, g_entries.size()};
}

// Existing files are served as they are. A directory path with or without a trailing slash gets
// its index.html. Unknown paths fall back to the entry page. A query or fragment is cut before
// lookup, so "?x=/docs" leaves an empty path and serves the entry page.
TEST(ServeAsset, ResolvesRequestPathsLikeTheSinglePageApp) {
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  const Case cases[] = {
      {"/assets/index-Q1x9Fz3a.js", "/assets/index-Q1x9Fz3a.js"},
      {"/flags/se.svg", "/flags/se.svg"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs/index.html", "/docs/index.html"},
      {"/settings", "/index.html"},
      {"/traffic/today", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-B7kLm2Pq.css?v=3", "/assets/index-B7kLm2Pq.css"},
      {"/flags/se.svg#top", "/flags/se.svg"},
      {"/docs?tab=2#intro", "/docs/index.html"},
      {"/?lang=de", "/index.html"},
      {"?x=/docs", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(embedded_assets(), c.request);
    ASSERT_TRUE(served) << c.request << ": " << served.error();
    EXPECT_EQ(served->path, c.served) << c.request;
  }
}

TEST(ServeAsset, DecodesEveryFixtureFileToItsBytes) {
  const auto keys = fixture_keys();
  // The table holds exactly one entry per fixture file, with none added or dropped.
  EXPECT_EQ(embedded_assets().count, keys.size());
  for (const auto& key : keys) {
    // The entry page is served with the policy inserted, so its body differs from the fixture
    // file.
    if (key == "/index.html") continue;  // gains the policy, checked below
    auto served = serve_asset(embedded_assets(), key);
    ASSERT_TRUE(served) << key << ": " << served.error();
    EXPECT_EQ(served->path, key);
    EXPECT_EQ(served->body.toStdString(), read_file(kDist / key.substr(1))) << key;
    EXPECT_EQ(served->mime, media_type(key)) << key;
  }
}

// Fonts and images are stored as they are and served from the program's data without a copy;
// everything else is stored brotli-compressed.
TEST(ServeAsset, CompressedFormatsAreStoredAndServedAsTheyAre) {
  for (const auto& key : fixture_keys()) {
    const EmbeddedAsset* entry = embedded_assets().lookup(key);
    ASSERT_NE(entry, nullptr) << key;
    const bool as_is = key.ends_with(".woff2") || key.ends_with(".png");
    EXPECT_EQ(entry->encoding, as_is ? AssetEncoding::kIdentity : AssetEncoding::kBrotli) << key;
    if (!as_is) continue;
    EXPECT_EQ(entry->stored, read_file(kDist / key.substr(1))) << key;
    auto served = serve_asset(embedded_assets(), key);
    ASSERT_TRUE(served) << served.error();
    // Pointer equality proves the body aliases the stored data instead of holding a copy.
    EXPECT_EQ(served->body.constData(), entry->stored.data()) << key << " was copied";
  }
}

TEST(ServeAsset, EntryPageCarriesThePolicyRightAfterItsCharset) {
  // Written out literally, so any change to the policy's directives or source order fails here as
  // well as in the packer.
  const std::string policy =
      "default-src 'self'; script-src 'self' " + fixture_policy_hashes() +
      "; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; font-src 'self' data:; "
      "connect-src 'self' https: ipc: http://ipc.localhost";
  EXPECT_EQ(embedded_assets().content_security_policy, policy);

  std::string expected = read_file(kDist / "index.html");
  const std::string charset = R"(<meta charset="UTF-8" />)";
  const std::size_t at = expected.find(charset);
  ASSERT_NE(at, std::string::npos);
  expected.insert(at + charset.size(),
                  R"(<meta http-equiv="Content-Security-Policy" content=")" + policy + R"(">)");

  // An unknown route also gets the entry page with the policy, so fallback responses are covered
  // too.
  auto served = serve_asset(embedded_assets(), "/settings");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->body.toStdString(), expected);
  EXPECT_EQ(served->mime, "text/html");
}

TEST(ServeAsset, ScriptHashesCoverTheInlineScriptThenEveryScriptAsset) {
  // The theme script runs only if the hash of its exact text is listed.
  const std::string theme_script = fixture_inline_script();
  ASSERT_NE(theme_script.find("prefers-color-scheme: light"), std::string::npos) << theme_script;
  std::vector<std::string> expected{sha256_source(theme_script)};
  for (const auto& key : fixture_keys()) {
    if (key.ends_with(".js")) expected.push_back(sha256_source(read_file(kDist / key.substr(1))));
  }
  ASSERT_EQ(expected.size(), 3U) << "fixture: one inline script and two script assets";

  const auto hashes = embedded_assets().script_hashes;
  EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected);
  // 53 characters is a quoted sha256 source: the quote and "sha256-" make 8, the base64 digest 44,
  // and the closing quote 1.
  for (const auto& hash : hashes) EXPECT_EQ(hash.size(), 53U) << hash;
}

TEST(MediaType, ByExtension) {
  struct Case {
    std::string_view path;
    std::string_view mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-Q1x9Fz3a.js", "text/javascript"},
      {"/assets/index-B7kLm2Pq.css", "text/css"},
      {"/flags/se.svg", "image/svg+xml"},
      {"/assets/manrope-latin-400.woff2", "font/woff2"},
      {"/fonts/old.woff", "font/woff"},
      {"/favicon.png", "image/png"},
      {"/photo.jpg", "image/jpeg"},
      {"/photo.JPEG", "image/jpeg"},
      {"/locales/en.json", "application/json"},
      {"/favicon.ico", "image/x-icon"},
      {"/logo.webp", "image/webp"},
      {"/robots.txt", "text/plain"},
      {"/core.wasm", "application/wasm"},
      {"/INDEX.HTML", "text/html"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/v1.2/LICENSE", "application/octet-stream"},
      {"/assets/index.js.map", "application/octet-stream"},
  };
  // Matching ignores case and looks only at the last extension. ".tar.gz" and ".js.map" therefore
  // fall to octet-stream, as do names without an extension even when a directory such as "v1.2"
  // has a dot.
  for (const auto& c : cases) EXPECT_EQ(media_type(c.path), c.mime) << c.path;

  auto font = serve_asset(embedded_assets(), "/assets/manrope-latin-400.woff2");
  ASSERT_TRUE(font) << font.error();
  EXPECT_EQ(font->mime, "font/woff2");
}

TEST(ServeAsset, DecodesAnEntryLargerThanAnyBuffer) {
  std::string big;
  // Distinct numbers on every line keep the text from compressing to almost nothing. The result is
  // over three million bytes, far more than one decode buffer.
  for (int i = 0; big.size() < 3'000'000; ++i) big += "line " + std::to_string(i * 7919) + "\n";
  const std::string compressed = compress(big);
  const AssetTable table = table_of({{"/index.html", compressed}});

  // "/" resolves to the entry page, so the large entry is stored under "/index.html".
  auto served = serve_asset(table, "/");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->body.toStdString(), big);
}

TEST(ServeAsset, CorruptEntryIsAnErrorNamingTheAsset) {
  const std::string good = compress("<!doctype html><title>ok</title>");
  // Empty, non-brotli, truncated and over-long streams must each fail, and not decode to partial
  // or empty content.
  const std::string cases[] = {
      "",                               // nothing stored
      "not brotli at all, just text",   // bad data
      good.substr(0, good.size() / 2),  // truncated
      good + "trailing",                // bytes after the stream
  };
  for (const auto& stored : cases) {
    const AssetTable table = table_of({{"/index.html", stored}});
    auto served = serve_asset(table, "/index.html");
    ASSERT_FALSE(served) << "stored " << stored.size() << " bytes";
    EXPECT_NE(served.error().find("/index.html"), std::string::npos) << served.error();
  }
}

// Without an entry page there is nothing to fall back to. An unknown path is an error naming the
// requested path, while a listed path still serves.
TEST(ServeAsset, TableWithoutEntryPageFailsForUnknownPaths) {
  const std::string script = compress("export {}");
  const AssetTable table = table_of({{"/app.js", script}});
  EXPECT_TRUE(serve_asset(table, "/app.js"));
  auto served = serve_asset(table, "/settings");
  ASSERT_FALSE(served);
  EXPECT_NE(served.error().find("/settings"), std::string::npos) << served.error();
}

TEST(AppUrl, PointsAtTheEmbeddedPageOnTheAppScheme) {
  // With no argument the path is /index.html. A given path is used as it is, keeping its trailing
  // slash.
  EXPECT_EQ(app_url().toString(), "quorvane://localhost/index.html");
  EXPECT_EQ(app_url(u"/docs/").toString(), "quorvane://localhost/docs/");
}

}  // namespace
}  // namespace quorvane::shell
