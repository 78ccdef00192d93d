// Endpoint records, defaults, merging and the cache file endpoint_cache.json.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/endpoint.h"
#include "service/endpoint_manager.h"
#include "support/service/service_test_util.h"

namespace quorvane::service {
namespace {

using quorvane::testing::read_file;
using quorvane::testing::ScratchDir;
using quorvane::testing::write_file;
using ::testing::ElementsAre;

constexpr char kHost[] = "svc.test";
constexpr char kDefaultApi[] = "https://svc.test/api/v1";
constexpr char kDefaultChat[] = "https://svc.test";

// Only the web host is set; every other setting keeps its default value.
ServiceSettings offline_settings() {
  ServiceSettings s;
  s.web_host = kHost;
  return s;
}

// list_endpoints yields the plain url, region and priority records without health fields, so whole
// lists compare directly against the expected ApiEndpoint vectors.
std::vector<ApiEndpoint> api_of(const EndpointManager& m) { return m.list_endpoints(); }

// A valid cache text with the given endpoints array and otherwise fixed members.
std::string cache_text(const std::string& endpoints, const std::string& tail = "") {
  // The endpoints array goes first, then version 4, the China flag set to true, one chat entry and
  // a complete client_version object. The tail is spliced in just before the closing brace, so a
  // case can add a member, for example a second "version" key to test duplicate detection.
  return R"({"endpoints":)" + endpoints +
         R"(,"version":4,"is_china_network":true,"chat_endpoints":[{"url":"https://chat.a","region":"cn","priority":2}],)"
         R"("client_version":{"latest_version":"1.0.14","min_version":"","update_url":"u","changelog":"c","force_message":""})" +
         tail + "}";
}

// One load scenario: the file text (or no file at all), the API list expected afterwards, and
// whether the other members of the file should have been taken over.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file
  std::vector<ApiEndpoint> api;     // expected list after load_cache
  bool applied;                     // version, region flag and chat list taken from the file
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Runs AppliesOnlyAWholeValidFile once for each LoadCase listed in INSTANTIATE_TEST_SUITE_P below.
class LoadCacheTest : public ::testing::TestWithParam<LoadCase> {};

// Health is never read from the file, so every loaded entry starts closed, unmeasured and with
// zero failures. The other members are taken over either completely or not at all.
TEST_P(LoadCacheTest, AppliesOnlyAWholeValidFile) {
  const LoadCase& c = GetParam();
  ScratchDir dir;
  // Nothing is written for the nullopt case, so load_cache runs against a missing file.
  if (c.file) write_file(dir.cache(), *c.file);
  EndpointManager m(dir.cache(), offline_settings());
  m.load_cache();

  // Even a rejected or missing file leaves the default API entry in place, because every expected
  // list contains kDefault.
  EXPECT_EQ(api_of(m), c.api);
  for (const auto& h : m.endpoints()) {
    EXPECT_EQ(h.state, CircuitState::kClosed) << h.url;
    EXPECT_FALSE(h.latency_ms.has_value()) << h.url;
    EXPECT_EQ(h.consecutive_failures, 0u) << h.url;
  }
  // An accepted file supplies version 4, the China flag and its chat entry. The default chat base
  // is then appended after the file's entries.
  if (c.applied) {
    EXPECT_EQ(m.version(), 4u);
    EXPECT_TRUE(m.is_china_network());
    EXPECT_THAT(m.chat_endpoints(), ElementsAre(ApiEndpoint{"https://chat.a", "cn", 2},
                                                ApiEndpoint{kDefaultChat, "global", 1}));
    EXPECT_EQ(m.client_version().latest_version, "1.0.14");
  } else {
    // A rejected file leaves everything at its constructed state: version 0, global region, only
    // the default chat base, and an empty client version.
    EXPECT_EQ(m.version(), 0u);
    EXPECT_FALSE(m.is_china_network());
    EXPECT_THAT(m.chat_endpoints(), ElementsAre(ApiEndpoint{kDefaultChat, "global", 1}));
    EXPECT_EQ(m.client_version(), ClientVersionInfo{});
  }
}

// This is the entry that default_endpoints gives for kHost. Merging and loading append it when the
// list does not already hold its URL.
const ApiEndpoint kDefault{kDefaultApi, "global", 1};
// The region "cn" and priority 2 make this entry distinguishable from kDefault in the expected
// lists.
const ApiEndpoint kA{"https://a.example/api/v1", "cn", 2};

// The accepted cases show the default being appended. A file entry with the default's URL keeps
// its own region and priority, the first of two equal URLs wins, URLs compare byte for byte, and
// unknown keys are skipped. Any missing member, duplicate key, wrong type, priority above 255 or
// with a fraction, version above 32 bits, trailing text, truncation, invalid UTF-8 or leading byte
// order mark rejects the whole file. The final lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadCacheTest,
    ::testing::Values(
        LoadCase{"no_file", std::nullopt, {kDefault}, false},
        LoadCase{"empty_list_gets_the_default", cache_text("[]"), {kDefault}, true},
        LoadCase{"default_url_keeps_its_region_and_priority",
                 cache_text(R"([{"url":"https://svc.test/api/v1","region":"cn","priority":3}])"),
                 {{kDefaultApi, "cn", 3}},
                 true},
        LoadCase{
            "first_duplicate_wins",
            cache_text(R"([{"url":"https://a.example/api/v1","region":"cn","priority":2},)"
                       R"({"url":"https://a.example/api/v1","region":"global","priority":9}])"),
            {kA, kDefault},
            true},
        LoadCase{"urls_compare_exactly",
                 cache_text(R"([{"url":"https://a.example/api/v1","region":"cn","priority":2},)"
                            R"({"url":"https://a.example/api/v1/","region":"cn","priority":2}])"),
                 {kA, {"https://a.example/api/v1/", "cn", 2}, kDefault},
                 true},
        LoadCase{
            "unknown_keys_anywhere_are_skipped",
            cache_text(
                R"([{"url":"https://a.example/api/v1","note":{"x":[1]},"region":"cn","priority":2}])",
                R"(,"extra":null)"),
            {kA, kDefault},
            true},
        LoadCase{"trailing_whitespace_is_fine", cache_text("[]") + " \n\t", {kDefault}, true},
        LoadCase{
            "missing_client_version_invalidates_everything",
            R"({"endpoints":[{"url":"https://a.example/api/v1","region":"cn","priority":2}],"version":4,)"
            R"("is_china_network":true,"chat_endpoints":[]})",
            {kDefault},
            false},
        LoadCase{"endpoint_without_priority",
                 cache_text(R"([{"url":"https://a.example/api/v1","region":"cn"}])"),
                 {kDefault},
                 false},
        LoadCase{
            "duplicate_key",
            cache_text(
                R"([{"url":"https://a.example/api/v1","region":"cn","region":"cn","priority":2}])"),
            {kDefault},
            false},
        LoadCase{"duplicate_top_level_key", cache_text("[]", R"(,"version":4)"), {kDefault}, false},
        LoadCase{"priority_as_text",
                 cache_text(R"([{"url":"u","region":"cn","priority":"2"}])"),
                 {kDefault},
                 false},
        LoadCase{"priority_256",
                 cache_text(R"([{"url":"u","region":"cn","priority":256}])"),
                 {kDefault},
                 false},
        LoadCase{"priority_fraction",
                 cache_text(R"([{"url":"u","region":"cn","priority":2.0}])"),
                 {kDefault},
                 false},
        LoadCase{
            "version_beyond_32_bits",
            R"({"endpoints":[],"version":4294967296,"is_china_network":true,"chat_endpoints":[],)"
            R"("client_version":{"latest_version":"","min_version":"","update_url":"","changelog":"","force_message":""}})",
            {kDefault},
            false},
        LoadCase{"text_after_the_object", cache_text("[]") + "x", {kDefault}, false},
        LoadCase{"truncated", cache_text("[]").substr(0, 40), {kDefault}, false},
        LoadCase{"not_utf8",
                 cache_text(R"([{"url":"https://\xff.example","region":"cn","priority":2}])"),
                 {kDefault},
                 false},
        LoadCase{"byte_order_mark", "\xEF\xBB\xBF" + cache_text("[]"), {kDefault}, false}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(EndpointCacheTest, WritesTheExactIndentedForm) {
  EndpointCache cache;
  // Priorities 0 and 255 are the two ends of the accepted range.
  cache.endpoints = {{"https://a.example/api/v1", "cn", 0},
                     {"https://b.example/x?q=1&r=\"2\"", "ü", 255}};
  // 4294967295 is the largest 32-bit value. It must be written and read back, while the loader
  // rejects 4294967296.
  cache.version = 4294967295u;
  cache.is_china_network = false;
  cache.chat_endpoints = {};
  // This changelog holds every kind of character that the escaping rules treat differently.
  cache.client_version = {"1.0.14", "", "https://d.example/a/b",
                          "Änderung 中文\n\t\"q\" \\ \x01\x1f\x7f \b\f\r", ""};
  const std::string expected =
      "{\n"
      "  \"endpoints\": [\n"
      "    {\n"
      "      \"url\": \"https://a.example/api/v1\",\n"
      "      \"region\": \"cn\",\n"
      "      \"priority\": 0\n"
      "    },\n"
      "    {\n"
      "      \"url\": \"https://b.example/x?q=1&r=\\\"2\\\"\",\n"
      "      \"region\": \"ü\",\n"
      "      \"priority\": 255\n"
      "    }\n"
      "  ],\n"
      "  \"version\": 4294967295,\n"
      "  \"is_china_network\": false,\n"
      "  \"chat_endpoints\": [],\n"
      "  \"client_version\": {\n"
      "    \"latest_version\": \"1.0.14\",\n"
      "    \"min_version\": \"\",\n"
      "    \"update_url\": \"https://d.example/a/b\",\n"
      "    \"changelog\": \"Änderung 中文\\n\\t\\\"q\\\" \\\\ \\u0001\\u001f\x7f \\b\\f\\r\",\n"
      "    \"force_message\": \"\"\n"
      "  }\n"
      "}";
  // The result is optional, and it is empty only when some text is not valid UTF-8.
  auto written = write_endpoint_cache(cache);
  ASSERT_TRUE(written.has_value()) << "a cache of valid UTF-8 texts serialises";
  EXPECT_EQ(*written, expected);
  // The written form reads back as the same cache.
  EXPECT_EQ(parse_endpoint_cache(*written), cache);
}

// A changelog that is not valid UTF-8 makes the writer return nothing at all instead of a partial
// text.
TEST(EndpointCacheTest, InvalidUtf8WritesNothing) {
  EndpointCache cache;
  cache.client_version.changelog = "\xc3";
  EXPECT_FALSE(write_endpoint_cache(cache).has_value());
}

// The cache path sits two directory levels below the scratch directory, and neither level exists
// before the first save.
TEST(EndpointCacheTest, SaveCreatesTheDirectoryAndWritesOnlyTheListAndFlags) {
  ScratchDir dir;
  const auto cache = dir.path() / "a" / "b" / "endpoint_cache.json";
  EndpointManager m(cache, offline_settings());
  // Merging puts the remote list first and appends the default entry, which gives the expected
  // order kA, kDefault.
  m.merge_remote_endpoints({kA});
  // A recorded failure gives the entry health state, and the check below shows that this state is
  // not written.
  m.record_failure(kA.url);
  m.set_china_network(true);
  m.save_cache();

  auto saved = parse_endpoint_cache(read_file(cache));
  ASSERT_TRUE(saved.has_value()) << read_file(cache);
  EXPECT_THAT(saved->endpoints, ElementsAre(kA, kDefault));
  EXPECT_TRUE(saved->is_china_network);
  EXPECT_THAT(saved->chat_endpoints, ElementsAre(ApiEndpoint{kDefaultChat, "global", 1}));
  // The search over the raw text proves that no failure counter reaches the file under any key
  // spelling.
  EXPECT_EQ(read_file(cache).find("consecutive_failures"), std::string::npos);

  // Deleting the data directory while running: the next save recreates it.
  std::filesystem::remove_all(dir.path() / "a");
  // Each save creates the directories again instead of relying on the ones made earlier.
  m.save_cache();
  EXPECT_TRUE(std::filesystem::exists(cache));
}

// Three failures open the circuit before saving. After reloading, the entry must still be closed
// with no failure history.
TEST(EndpointCacheTest, ARestartStartsEveryEntryHealthy) {
  ScratchDir dir;
  {
    // The inner scope destroys the first manager before the second one reads the file.
    EndpointManager before(dir.cache(), offline_settings());
    before.merge_remote_endpoints({kA});
    for (int i = 0; i < 3; ++i) before.record_failure(kA.url);
    ASSERT_EQ(before.endpoints().front().state, CircuitState::kOpen);
    before.save_cache();
  }
  // The two entries are kA and the default that is appended after it.
  EndpointManager after(dir.cache(), offline_settings());
  after.load_cache();
  ASSERT_EQ(after.endpoints().size(), 2u);
  const EndpointHealth& a = after.endpoints().front();
  EXPECT_EQ(a.url, kA.url);
  EXPECT_EQ(a.state, CircuitState::kClosed);
  EXPECT_EQ(a.consecutive_failures, 0u);
  EXPECT_FALSE(a.last_failure.has_value());
}

// A host with a port is used verbatim. The API default adds "/api/v1", the chat default adds
// nothing, and both get "global" with priority 1.
TEST(EndpointDefaultsTest, OneFreshEntryEachOnTheServiceHost) {
  EXPECT_THAT(default_endpoints("h.example:8443"),
              ElementsAre(ApiEndpoint{"https://h.example:8443/api/v1", "global", 1}));
  EXPECT_THAT(default_chat_endpoints("h.example:8443"),
              ElementsAre(ApiEndpoint{"https://h.example:8443", "global", 1}));
  // The build's own host is used by the parameterless forms.
  EXPECT_EQ(default_endpoints().front().url,
            "https://" + build_service_settings().web_host + "/api/v1");
}

// URLs compare exactly, so "B" survives next to "b". The second "b" is dropped even though its
// region and priority differ, and the survivors keep their input order.
TEST(EndpointDefaultsTest, DedupKeepsFirstOccurrencesInOrder) {
  const std::vector<ApiEndpoint> in = {
      {"b", "cn", 5}, {"a", "global", 1}, {"b", "global", 0}, {"B", "cn", 1}};
  EXPECT_THAT(dedup_endpoints(in),
              ElementsAre(ApiEndpoint{"b", "cn", 5}, ApiEndpoint{"a", "global", 1},
                          ApiEndpoint{"B", "cn", 1}));
}

// A merge takes the new list's order and appends the default last. URLs present in both lists keep
// their failure count and last failure time but take the new region and priority. URLs missing
// from the new list are dropped together with their health, and new URLs start fresh.
TEST(EndpointMergeTest, KeepsHealthOfSurvivingUrlsAndTakesNewRegionAndPriority) {
  ScratchDir dir;
  quorvane::testing::FakeClock clock;
  // With the injected clock, the last failure time is exactly clock.now, so it can be compared for
  // equality.
  EndpointManager m(dir.cache(), offline_settings(), clock.fn());
  m.merge_remote_endpoints({kA, {"https://gone.example", "global", 1}});
  m.record_failure(kA.url);
  m.record_failure("https://gone.example");

  m.merge_remote_endpoints({{"https://new.example", "global", 4}, {kA.url, "global", 7}});
  ASSERT_EQ(m.endpoints().size(), 3u);
  EXPECT_EQ(m.endpoints()[0].url, "https://new.example");
  EXPECT_EQ(m.endpoints()[0].consecutive_failures, 0u);
  const EndpointHealth& a = m.endpoints()[1];
  EXPECT_EQ(a.url, kA.url);
  EXPECT_EQ(a.region, "global");
  EXPECT_EQ(a.priority, 7);
  EXPECT_EQ(a.consecutive_failures, 1u);
  EXPECT_EQ(a.last_failure, clock.now);
  EXPECT_EQ(m.endpoints()[2].url, kDefaultApi);

  // Chat merges also keep the first of two equal URLs and append the default chat base.
  m.merge_chat_endpoints({{"https://c1", "cn", 1}, {"https://c1", "cn", 2}});
  EXPECT_THAT(m.chat_endpoints(), ElementsAre(ApiEndpoint{"https://c1", "cn", 1},
                                              ApiEndpoint{kDefaultChat, "global", 1}));
}

}  // namespace
}  // namespace quorvane::service
