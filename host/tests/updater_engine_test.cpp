/*
 * Tests the updater engine against a fake server. Updater::build checks the endpoint URLs. check
 * asks the endpoints in order until one returns a manifest that parses and names a version newer
 * than the built-in 1.0.13. download fetches the package, reports its chunks and verifies its
 * signature. Every Updater built by the fixture fetches through FakeServer, which answers by exact
 * URL from a map and logs each URL it is asked for, so a test can stage answers first and count
 * requests afterwards. The free functions parse_update_manifest and compare_versions are tested
 * directly.
 */
#include "shell/updater/updater.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "update_fixtures.h"

namespace quorvane::shell {
namespace {

using namespace quorvane::testing;  // NOLINT(google-build-using-namespace)

// Serves canned answers by URL and records the order of requests.
struct FakeServer {
  // Keyed by the full URL. A URL with no entry fails the fetch with "connection refused" instead
  // of returning a status.
  std::map<std::string, UpdaterResponse> answers;
  // Every requested URL in request order, refused ones included, so a test can see where check
  // stopped.
  std::vector<std::string> asked;
  // The body is reported in pieces of this size. A 24-byte package gives six callbacks of 4 bytes,
  // and a 10-byte body gives 4, 4 and 2.
  std::size_t chunk = 4;
  // When false, each chunk callback gets std::nullopt as the total, as if the server sent no
  // length.
  bool announce_length = true;

  UpdaterFetch fetch() {
    // Captures this, so the FakeServer must outlive every Updater built from its fetch. In the
    // fixture both are owned by the same test object.
    return [this](const std::string& url, const ChunkCallback& on_chunk) -> Result<UpdaterResponse> {
      asked.push_back(url);
      auto it = answers.find(url);
      if (it == answers.end()) return Error{"connection refused"};
      if (on_chunk) {
        const std::string& body = it->second.body;
        std::optional<std::uint64_t> total;
        if (announce_length) total = body.size();
        // All chunks are reported before the response is returned. The callback gets only sizes
        // and totals, never the bytes.
        for (std::size_t at = 0; at < body.size(); at += chunk) on_chunk(std::min(chunk, body.size() - at), total);
      }
      return it->second;
    };
  }
};

std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const char* notes = nullptr) {
  // Only the darwin-aarch64 entry exists. A manifest holding only another platform is refused by
  // the parser, as UpdateManifest.Forms shows.
  nlohmann::json doc = {{"version", version}, {"platforms", {{"darwin-aarch64", {{"url", url}, {"signature", signature}}}}}};
  // When notes is left out, the parsed record's notes stay empty rather than becoming an empty
  // string.
  if (notes) doc["notes"] = notes;
  return doc.dump();
}

class UpdaterEngine : public MinisignKeys {
 protected:
  Result<Updater> build(std::vector<std::string> endpoints) {
    // "1.0.13" is the running version that check compares against. The public key comes from the
    // MinisignKeys fixture.
    return Updater::build({std::move(endpoints), configured_key()}, "1.0.13", server_.fetch());
  }
  FakeServer server_;
};

TEST_F(UpdaterEngine, RefusesAnyInsecureEndpoint) {
  // One http URL among https ones refuses the whole list, and the error names the offending URL.
  auto refused = build({"https://a.example/u", "http://b.example/u", "https://c.example/u"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("http://b.example/u"), std::string::npos) << refused.error();
  EXPECT_TRUE(build({"https://a.example/u"}));
  // An empty list still builds, because download takes its URL from the update record. check then
  // has nothing to ask and fails.
  auto empty = build({});
  ASSERT_TRUE(empty) << "downloads need no endpoint";
  EXPECT_FALSE(empty->check());
}

// Trace: a has no answer, b returns 500, c is not JSON, and d is usable, so check stops there with
// four requests. e's newer 9.9.9 is never asked for.
TEST_F(UpdaterEngine, CheckTakesTheFirstUsableManifest) {
  server_.answers["https://b.example/u"] = UpdaterResponse{500, "oops"};
  server_.answers["https://c.example/u"] = UpdaterResponse{200, "{not json"};
  server_.answers["https://d.example/u"] = UpdaterResponse{200, manifest("1.0.14", "https://d.example/p", "sig", "Fixes")};
  server_.answers["https://e.example/u"] = UpdaterResponse{200, manifest("9.9.9", "https://e.example/p", "sig")};
  auto updater = build({"https://a.example/u", "https://b.example/u", "https://c.example/u",
                        "https://d.example/u", "https://e.example/u"});
  ASSERT_TRUE(updater) << updater.error();
  auto found = updater->check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.0.14");
  EXPECT_EQ((*found)->notes, "Fixes");
  EXPECT_EQ(server_.asked.size(), 4u) << "stopped at the first usable manifest";
}

TEST_F(UpdaterEngine, NoUpdateUnlessNewer) {
  // A prerelease of a newer version counts as newer. A prerelease of the current version is older
  // than it. A leading "v" is accepted.
  struct Case {
    std::string version;
    bool update;
  } cases[] = {{"1.0.13", false}, {"1.0.12", false}, {"1.0.14-beta.1", true}, {"1.0.13-rc.1", false},
               {"v1.1.0", true},  {"2.0.0", true}};
  for (const auto& c : cases) {
    server_.answers["https://a.example/u"] = UpdaterResponse{200, manifest(c.version, "https://a.example/p", "s")};
    auto found = build({"https://a.example/u"})->check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->has_value(), c.update) << c.version;
  }
  // A 204 with an empty body means no update, not an error.
  server_.answers["https://a.example/u"] = UpdaterResponse{204, ""};
  auto none = build({"https://a.example/u"})->check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST_F(UpdaterEngine, CheckFailsWhenNoEndpointAnswers) {
  // With no answer staged, the fetch error text reaches the check error.
  auto failed = build({"https://a.example/u"})->check();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("connection refused"), std::string::npos) << failed.error();
}

TEST(UpdateManifest, Forms) {
  auto flat = parse_update_manifest(R"({"version":"1.0.14","url":"https://x/p","signature":"s"})", "darwin-aarch64");
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_FALSE(flat->notes.has_value());
  EXPECT_EQ(flat->url, "https://x/p");
  // Refused in turn: a top-level array, a two-part version, no entry for the requested platform,
  // no signature, and non-string notes.
  for (const char* bad : {R"([])", R"({"version":"1.0","url":"u","signature":"s"})",
                          R"({"version":"1.0.14","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
                          R"({"version":"1.0.14","url":"u"})", R"({"version":"1.0.14","url":"u","signature":"s","notes":5})"}) {
    EXPECT_FALSE(parse_update_manifest(bad, "darwin-aarch64")) << bad;
  }
}

TEST_F(UpdaterEngine, DownloadVerifiesAndReportsChunks) {
  const std::string package = "package-bytes-0123456789";
  // The signature covers the package bytes, so any change to the served body must fail
  // verification.
  UpdateRecord update{"1.0.14", std::nullopt, "https://a.example/p", sign(package, false)};
  server_.answers["https://a.example/p"] = UpdaterResponse{200, package};
  auto updater = build({"https://a.example/u"});

  std::uint64_t received = 0;
  std::optional<std::uint64_t> last_total;
  auto bytes = updater->download(update, [&](std::size_t n, std::optional<std::uint64_t> total) {
    received += n;
    last_total = total;
  });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, package);
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(last_total, package.size());

  // Appending bytes after signing breaks the signature, and download fails.
  server_.answers["https://a.example/p"] = UpdaterResponse{200, package + "tampered"};
  EXPECT_FALSE(updater->download(update, {}));

  server_.answers["https://a.example/p"] = UpdaterResponse{404, "missing"};
  auto failed = updater->download(update, {});
  ASSERT_FALSE(failed);
  // A non-success status is reported with this exact text, before any signature check can apply.
  EXPECT_EQ(failed.error(), "Download request failed with status: 404");

  // Switching the package URL to plain http must make download fail.
  update.url = "http://a.example/p";
  EXPECT_FALSE(updater->download(update, {}));
}

TEST(UpdateVersions, Ordering) {
  EXPECT_EQ(compare_versions("1.0.14", "1.0.13"), 1);
  EXPECT_EQ(compare_versions("1.0.13", "1.0.13"), 0);
  EXPECT_EQ(compare_versions("1.0.9", "1.0.13"), -1);
  EXPECT_EQ(compare_versions("1.0.13-rc.1", "1.0.13"), -1);
  // Build metadata after "+" is ignored when comparing.
  EXPECT_EQ(compare_versions("1.0.13+build.7", "1.0.13"), 0);
  // A two-part version or a non-numeric part cannot be compared and yields std::nullopt rather
  // than an order.
  EXPECT_EQ(compare_versions("1.0", "1.0.13"), std::nullopt);
  EXPECT_EQ(compare_versions("1.0.x", "1.0.13"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::shell
