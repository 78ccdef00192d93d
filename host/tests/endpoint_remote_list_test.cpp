// The start-up task's pieces against the local service stand-in: the signed remote list,
// region detection and the whole initialize() run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/build_settings.h"
#include "service/endpoint_manager.h"
#include "service/remote_list.h"
#include "support/service/service_test_util.h"

namespace quorvane::service {
namespace {

using quorvane::testing::endpoint_json;
using quorvane::testing::EndpointListRoute;
using quorvane::testing::PlainRoute;
using quorvane::testing::read_file;
using quorvane::testing::ScratchDir;
using quorvane::testing::ServiceStandin;
using quorvane::testing::settings_for;
using quorvane::testing::SignatureMode;
using quorvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RemoteListTest : public ::testing::Test {
 protected:
  // A failed start ends the test before any fetch.
  void SetUp() override { ASSERT_TRUE(standin_.start()) << "the stand-in service listens"; }
  void TearDown() override { standin_.stop(); }

  EndpointManager manager() { return EndpointManager(dir_.cache(), settings_for(standin_)); }
  std::string base(const std::string& prefix) { return standin_.api_base(prefix); }
  std::string default_base() { return standin_.api_base(); }

  // A list served under the default base with two API entries and one chat entry.
  EndpointListRoute list(std::uint32_t version) {
    // The changelog's quote and newline and the non-ASCII update URL have to survive signing,
    // parsing and the cache writer unchanged.
    EndpointListRoute r;
    r.endpoints =
        Json::array({endpoint_json(base("/e1"), "cn", 2), endpoint_json(base("/e2"), "global", 3)});
    r.chat_urls = Json::array({endpoint_json("https://chat.example", "global", 1)});
    r.client_version = Json{{"latest_version", "1.0.14"},
                            {"min_version", "1.0.0"},
                            {"update_url", "https://dl.example/é"},
                            {"changelog", "fixes \"quoted\"\n"},
                            {"force_message", ""}};
    r.version = version;
    return r;
  }

  // Counts list requests sent to one base. The bool comparison adds 0 or 1.
  int list_requests(const std::string& prefix) {
    int n = 0;
    for (const auto& r : standin_.requests()) n += r.path == prefix + "/api/v1/client/endpoints";
    return n;
  }

  ServiceStandin standin_;
  ScratchDir dir_;
};

TEST_F(RemoteListTest, AcceptsAValidListMergesItAndSavesTheCache) {
  standin_.set_endpoint_list("", list(5));
  EndpointManager m = manager();
  m.fetch_remote_list();

  EXPECT_EQ(m.version(), 5u);
  EXPECT_THAT(m.list_endpoints(),
              ElementsAre(ApiEndpoint{base("/e1"), "cn", 2}, ApiEndpoint{base("/e2"), "global", 3},
                          ApiEndpoint{default_base(), "global", 1}));
  EXPECT_THAT(m.chat_endpoints(),
              ElementsAre(ApiEndpoint{"https://chat.example", "global", 1},
                          ApiEndpoint{"https://" + standin_.host(), "global", 1}));
  EXPECT_EQ(m.client_version().changelog, "fixes \"quoted\"\n");
  // The list accepted from the remote base must also be the one written to the cache file.
  auto saved = parse_endpoint_cache(read_file(dir_.cache()));
  ASSERT_TRUE(saved.has_value()) << "the accepted list is written to the cache";
  EXPECT_EQ(saved->version, 5u);
  EXPECT_EQ(saved->endpoints.size(), 3u);
}

// Bases are tried in list order, so /first answers before /second. A version below the cached 9
// ends the fetch with no message, even though this list's signature is broken. No verification
// failure is reported, and the cache stays byte for byte the same.
TEST_F(RemoteListTest, ALowerVersionStopsTheFetchAtOnceEvenWithABadSignature) {
  // The cache says version 9; the first base answers 8 with a broken signature, the second
  // would have a valid newer list.
  write_file(
      dir_.cache(),
      R"({"endpoints":[{"url":")" + base("/first") +
          R"(","region":"global","priority":1},)"
          R"({"url":")" +
          base("/second") +
          R"(","region":"global","priority":1}],)"
          R"("version":9,"is_china_network":false,"chat_endpoints":[],"client_version":)"
          R"({"latest_version":"","min_version":"","update_url":"","changelog":"","force_message":""}})");
  auto stale = list(8);
  stale.signature = SignatureMode::kFlippedMessageByte;
  standin_.set_endpoint_list("/first", stale);
  standin_.set_endpoint_list("/second", list(10));
  EndpointManager m = manager();
  m.load_cache();
  // The cache text is captured after loading, so it can be compared exactly once the fetch has
  // finished.
  const std::string cache_before = read_file(dir_.cache());

  ::testing::internal::CaptureStderr();
  m.fetch_remote_list();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(m.version(), 9u);
  EXPECT_EQ(list_requests("/first"), 1);
  EXPECT_EQ(list_requests("/second"), 0) << "no further base is tried";
  EXPECT_EQ(err, "") << "a stale list ends the fetch without a message";
  EXPECT_EQ(read_file(dir_.cache()), cache_before);
}

// An equal version is accepted again. /e1 drops out, and /e2 takes region cn and priority 9. Its
// count of 1 comes from record_failure alone, so the 404 that /e2 gives the fetch is not counted
// as a failure.
TEST_F(RemoteListTest, AnEqualVersionIsAcceptedAgainAndHealthOfSurvivingUrlsStays) {
  standin_.set_endpoint_list("", list(5));
  EndpointManager m = manager();
  m.fetch_remote_list();
  m.record_failure(base("/e2"));
  auto same = list(5);
  same.endpoints = Json::array({endpoint_json(base("/e2"), "cn", 9)});
  standin_.set_endpoint_list("", same);
  // The default base is now last in the list; /e2 has no list route and answers 404.
  m.fetch_remote_list();

  ASSERT_THAT(m.list_endpoints(), ElementsAre(ApiEndpoint{base("/e2"), "cn", 9},
                                              ApiEndpoint{default_base(), "global", 1}));
  EXPECT_EQ(m.endpoints()[0].consecutive_failures, 1u);
  EXPECT_EQ(parse_endpoint_cache(read_file(dir_.cache()))->endpoints.size(), 2u);
}

// Each mode breaks the signature differently. Every one must print this exact line, leave version
// 0 and only the default base, and write no cache.
TEST_F(RemoteListTest, BadSignaturesAreRejectedWithTheStandardErrorLine) {
  const std::pair<const char*, SignatureMode> cases[] = {
      {"missing padding", SignatureMode::kMissingPadding},
      {"whitespace", SignatureMode::kWhitespace},
      {"63 bytes", SignatureMode::kShort63},
      {"65 bytes", SignatureMode::kLong65},
      {"non-canonical S", SignatureMode::kNonCanonicalS},
      {"flipped message byte", SignatureMode::kFlippedMessageByte},
  };
  for (const auto& [name, mode] : cases) {
    SCOPED_TRACE(name);
    auto bad = list(5);
    bad.signature = mode;
    standin_.set_endpoint_list("", bad);
    // Every iteration gets a new manager on the same directory. A cache written by any earlier
    // iteration would fail the check below.
    EndpointManager m = manager();
    ::testing::internal::CaptureStderr();
    m.fetch_remote_list();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[endpoint_manager] Signature verification failed for remote endpoint list\n");
    EXPECT_EQ(m.version(), 0u);
    EXPECT_THAT(m.list_endpoints(), ElementsAre(ApiEndpoint{default_base(), "global", 1}));
    EXPECT_FALSE(std::filesystem::exists(dir_.cache()));
  }
}

// The bases fail in several ways: one is unreachable, one is not a URL, one has a body without the
// required members, and one reports success false. None of them prints anything, and the appended
// default base then serves version 3.
TEST_F(RemoteListTest, AFailingBaseIsSkippedSilentlyAndTheNextOneServes) {
  // The default base fails with a bad signature first; the list then comes from the next one.
  write_file(
      dir_.cache(),
      R"({"endpoints":[{"url":")" + base("/down") +
          R"(","region":"global","priority":1},)"
          R"({"url":"not a url","region":"global","priority":1},)"
          R"({"url":")" +
          base("/garbled") +
          R"(","region":"global","priority":1},)"
          R"({"url":")" +
          base("/nodata") +
          R"(","region":"global","priority":1}],)"
          R"("version":0,"is_china_network":false,"chat_endpoints":[],"client_version":)"
          R"({"latest_version":"","min_version":"","update_url":"","changelog":"","force_message":""}})");
  EndpointListRoute garbled;
  garbled.body = R"({"success":true,"data":{"endpoints":[]}})";
  standin_.set_endpoint_list("/garbled", garbled);
  auto nodata = list(1);
  nodata.success = false;
  standin_.set_endpoint_list("/nodata", nodata);
  standin_.set_endpoint_list("", list(3));
  EndpointManager m = manager();
  m.load_cache();
  ::testing::internal::CaptureStderr();
  m.fetch_remote_list();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m.version(), 3u);
}

// The HTTP status of the list answer is not checked; a valid signed body is enough.
TEST_F(RemoteListTest, A500AnswerWithAValidBodyIsAccepted) {
  auto failing = list(5);
  failing.status = 500;
  standin_.set_endpoint_list("", failing);
  EndpointManager m = manager();
  m.fetch_remote_list();
  EXPECT_EQ(m.version(), 5u);
}

// Keys outside the signed members are tolerated and left out of the signed message.
TEST_F(RemoteListTest, ExtraKeysAreAcceptedAndNotSigned) {
  auto extra = list(5);
  extra.extra = Json{{"note", "not signed"}, {"mirror", Json::array({1, 2})}};
  standin_.set_endpoint_list("", extra);
  EndpointManager m = manager();
  m.fetch_remote_list();
  EXPECT_EQ(m.version(), 5u);
}

// An empty chat list leaves the previous chat entries in place. The API list is replaced by the
// default base alone with region cn and priority 5, and no second default is appended.
TEST_F(RemoteListTest, AnEmptyChatListKeepsTheChatEndpoints) {
  auto first = list(5);
  standin_.set_endpoint_list("", first);
  EndpointManager m = manager();
  m.fetch_remote_list();
  auto no_chat = list(6);
  no_chat.chat_urls = Json::array();
  no_chat.endpoints = Json::array({endpoint_json(default_base(), "cn", 5)});
  standin_.set_endpoint_list("/e1", no_chat);  // the first base of the list now
  m.fetch_remote_list();

  EXPECT_EQ(m.version(), 6u);
  EXPECT_THAT(m.list_endpoints(), ElementsAre(ApiEndpoint{default_base(), "cn", 5}));
  EXPECT_THAT(m.chat_endpoints(),
              ElementsAre(ApiEndpoint{"https://chat.example", "global", 1},
                          ApiEndpoint{"https://" + standin_.host(), "global", 1}));
}

TEST(SignedMessageTest, IsTheCompactFormInItsFixedKeyOrder) {
  auto message = build_signed_message(
      {{"https://a/api/v1", "cn", 2}, {"https://a/api/v1", "cn", 2}}, {{"https://c", "global", 1}},
      {"1.0.14", "", "https://u/x", "中\n\"\\/\x01", ""}, 7);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(
      *message,
      R"({"chat_urls":[{"url":"https://c","region":"global","priority":1}],)"
      R"("client_version":{"latest_version":"1.0.14","min_version":"","update_url":"https://u/x",)"
      R"("changelog":"中\n\"\\/\u0001","force_message":""},)"
      R"("endpoints":[{"url":"https://a/api/v1","region":"cn","priority":2},)"
      R"({"url":"https://a/api/v1","region":"cn","priority":2}],"version":7})");
}

// "AAF=" fails because its unused low bits are not zero, and "-_8=" uses the URL-safe alphabet.
// The other rejects are a missing padding character, too much padding, embedded whitespace or
// newline, padding in the middle, and a single character.
TEST(SignedMessageTest, StrictBase64) {
  EXPECT_EQ(decode_base64_strict("AAEC"), (std::vector<unsigned char>{0, 1, 2}));
  EXPECT_EQ(decode_base64_strict("AAE="), (std::vector<unsigned char>{0, 1}));
  EXPECT_EQ(decode_base64_strict("+/8="), (std::vector<unsigned char>{0xfb, 0xff}));
  for (const char* bad : {"AAE", "AAE==", "AAF=", "AA E=", "AAE=\n", "-_8=", "AA==AA==", "A"}) {
    EXPECT_FALSE(decode_base64_strict(bad).has_value()) << bad;
  }
}

// Each 64-bit word gives eight bytes, most significant first. The first word yields bytes 0 to 7,
// so all 32 bytes equal their index.
TEST(SignedMessageTest, KeyWordsAreBigEndianBytes) {
  const auto key = assemble_verifying_key(
      {0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL, 0x1011121314151617ULL, 0x18191a1b1c1d1e1fULL});
  for (int i = 0; i < 32; ++i) EXPECT_EQ(key[i], i);
}

TEST(SignedMessageTest, TheBuildVerifiesWithTheTestKeyInTestBuilds) {
  // Default (test and demo) builds must trust the stand-in's key, or the demo would reject it.
  if (build::kReleaseBuild) GTEST_SKIP() << "release builds verify with the service operator's key, not the test key";
  EXPECT_EQ(build_service_settings().list_key_words, ServiceStandin::test_key_words());
}

class RegionTest : public RemoteListTest {};

// A China result needs the domestic probe to succeed while the global one fails, either by its
// status or by taking longer than 3 s. The flag starts opposite to the expected result, so each
// case must set it actively.
TEST_F(RegionTest, ChinaOnlyWhenTheDomesticProbeAnswersAndTheGlobalOneDoesNot) {
  struct Case {
    const char* name;
    PlainRoute domestic;
    PlainRoute global;
    bool china;
  };
  const Case cases[] = {
      {"both answer", {200, {}}, {204, {}}, false},
      {"global fails", {200, {}}, {503, {}}, true},
      {"global times out after 3 s", {204, {}}, {204, std::chrono::milliseconds(3500)}, true},
      {"domestic fails", {404, {}}, {204, {}}, false},
      {"both fail", {500, {}}, {500, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "/" answers for the domestic probe and "/generate_204" for the global one.
    standin_.set_probe("/", c.domestic);
    standin_.set_probe("/generate_204", c.global);
    EndpointManager m = manager();
    m.set_china_network(!c.china);
    m.detect_region();
    EXPECT_EQ(m.is_china_network(), c.china);
  }
  int heads = 0;
  for (const auto& r : standin_.requests()) heads += r.method == "HEAD";
  // Five cases with two probes each give 10 HEAD requests. Both probes are sent even when the
  // first result already decides the case.
  EXPECT_EQ(heads, 10);
}

TEST_F(RegionTest, WithoutNetworkTheRegionIsGlobal) {
  auto settings = settings_for(standin_);
  // Port 1 cannot be reached, so both probes fail and the flag falls back to global.
  settings.domestic_probe_host = "127.0.0.1:1";
  settings.global_probe_host = "127.0.0.1:1";
  EndpointManager m(dir_.cache(), settings);
  m.set_china_network(true);
  m.detect_region();
  EXPECT_FALSE(m.is_china_network());
}

// The first entry is /e1, whose 503 gives one failure. /e2 and the default base are measured. Each
// group's order inside itself is not fixed, so the region probes and the health probes are
// compared as unordered sets.
TEST_F(RemoteListTest, InitializeLoadsDetectsFetchesAndProbesInOneGo) {
  standin_.set_endpoint_list("", list(5));
  standin_.set_health("/e1", PlainRoute{503, {}});
  EndpointManagerState state(manager());
  endpoint_init_task(state);

  auto m = state.lock();
  EXPECT_EQ(m->version(), 5u);
  ASSERT_EQ(m->endpoints().size(), 3u);
  EXPECT_EQ(m->endpoints()[0].consecutive_failures, 1u) << "/e1 answers 503";
  EXPECT_TRUE(m->endpoints()[1].latency_ms.has_value());
  EXPECT_TRUE(m->endpoints()[2].latency_ms.has_value());
  // Order of the requests: region probes, then the list, then the health probes.
  std::vector<std::string> paths;
  for (const auto& r : standin_.requests()) paths.push_back(r.path);
  ASSERT_EQ(paths.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(paths.begin(), paths.begin() + 2),
              ::testing::UnorderedElementsAre("/", "/generate_204"));
  EXPECT_EQ(paths[2], "/api/v1/client/endpoints");
  EXPECT_THAT(
      std::vector<std::string>(paths.begin() + 3, paths.end()),
      ::testing::UnorderedElementsAre("/e1/api/v1/health", "/e2/api/v1/health", "/api/v1/health"));
}

TEST(FirstRunTest, WithoutNetworkTheDefaultsStayAndTheProbePassWritesTheCache) {
  ScratchDir dir;
  // Every host points at unreachable port 1, and the test key is set so the settings are complete.
  ServiceSettings s;
  s.web_host = "127.0.0.1:1";
  s.domestic_probe_host = "127.0.0.1:1";
  s.global_probe_host = "127.0.0.1:1";
  s.list_key_words = ServiceStandin::test_key_words();
  EndpointManager m(dir.cache(), s);
  // With no network the region stays global, the remote list is not applied, and the probe pass
  // still writes a cache with version 0.
  m.initialize();
  EXPECT_EQ(m.version(), 0u);
  EXPECT_FALSE(m.is_china_network());
  EXPECT_THAT(m.list_endpoints(),
              ElementsAre(ApiEndpoint{"https://127.0.0.1:1/api/v1", "global", 1}));
  auto saved = parse_endpoint_cache(read_file(dir.cache()));
  ASSERT_TRUE(saved.has_value()) << "the probe pass saves the cache";
  EXPECT_EQ(saved->version, 0u);
}

}  // namespace
}  // namespace quorvane::service
