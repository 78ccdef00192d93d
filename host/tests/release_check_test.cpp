// The release check against the stand-in service, the stored policy file and the gate.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "service/endpoint_manager.h"
#include "support/service/service_test_util.h"

namespace quorvane::service {
namespace {

using quorvane::testing::read_file;
using quorvane::testing::ReleaseRoute;
using quorvane::testing::ScratchDir;
using quorvane::testing::ServiceStandin;
using quorvane::testing::settings_for;
using quorvane::testing::write_file;

// The version this client reports in every check below; a policy whose latest is 1.0.14 is newer
// and gives update_available, while latest 1.0.13 equals it and gives ok.
constexpr char kCurrent[] = "1.0.13";

// Builds the data member of a release answer; the defaults give an available policy with an https
// url, so each test changes only the field it is about, and macos with darwin-aarch64 is the
// pairing the checks here accept for this client.
Json policy_json(const std::string& latest, const Json& minimum,
                 const std::string& url = "https://dl.example/q.dmg", bool available = true) {
  return Json{{"platform", "macos"},    {"release_platform", "darwin-aarch64"},
              {"available", available}, {"latest_version", latest},
              {"min_version", minimum}, {"url", url},
              {"changelog", "notes"}};
}

// Wraps a policy in a successful envelope answered with status 200.
ReleaseRoute serve(const Json& data) {
  return ReleaseRoute{200, Json{{"success", true}, {"data", data}}, {}};
}

// Each test gets its own test service, started before and stopped after, and its own scratch
// directory, whose cache file also decides where the release policy file is stored.
class ReleaseCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.start()); }
  void TearDown() override { standin_.stop(); }

  // A manager whose list holds the given base prefixes, then the default base.
  EndpointManager manager(const std::vector<std::string>& prefixes = {}) {
    EndpointManager m(dir_.cache(), settings_for(standin_));
    std::vector<ApiEndpoint> list;
    // A prefix that already starts with "http" is kept as the whole base, which is how a test
    // lists a plain-http base; any other prefix becomes a base on the test service.
    for (const auto& p : prefixes)
      list.push_back({p.starts_with("http") ? p : standin_.api_base(p), "global", 1});
    m.merge_remote_endpoints(list);
    return m;
  }
  // Counts requests to the release route under one prefix; the empty prefix matches
  // "/api/v1/client/app-release", which is the default base's path.
  int release_requests(const std::string& prefix) {
    int n = 0;
    for (const auto& r : standin_.requests()) n += r.path == prefix + "/api/v1/client/app-release";
    return n;
  }

  ServiceStandin standin_;
  ScratchDir dir_;
};

TEST_F(ReleaseCheckTest, AcceptsTheFirstUsablePolicyAndStoresIt) {
  // The empty prefix answers for the default base, the only base of a manager built without
  // prefixes.
  standin_.set_release("", serve(policy_json("1.0.14", nullptr)));
  EndpointManager m = manager();
  auto r = m.check_platform_version(kCurrent);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "update_available");
  EXPECT_EQ(r->update_url, "https://dl.example/q.dmg");
  ASSERT_EQ(standin_.requests().size(), 1u);
  // One request carries platform, arch and the current version in its query.
  EXPECT_EQ(standin_.requests()[0].target,
            "/api/v1/client/app-release?platform=macos&arch=aarch64&current_version=1.0.13");
  EXPECT_EQ(m.release_policy_path(), dir_.path() / "data" / "endpoint_cache.release.json");
  // The stored file is compact JSON in a fixed field order and keeps min_version as null.
  EXPECT_EQ(
      read_file(m.release_policy_path()),
      R"({"platform":"macos","release_platform":"darwin-aarch64","available":true,"latest_version":"1.0.14",)"
      R"("min_version":null,"url":"https://dl.example/q.dmg","changelog":"notes"})");
  // The temporary path is gone after a successful write.
  EXPECT_FALSE(std::filesystem::exists(m.release_policy_temp_path()));
}

TEST_F(ReleaseCheckTest, UnusableAnswersAreSkippedAndTheNextBaseIsAsked) {
  // In list order: http base (never asked), null data, 503, not an envelope, http url in the
  // policy, success false, then a usable one.
  standin_.set_release("/nulldata",
                       ReleaseRoute{200, Json{{"success", true}, {"data", nullptr}}, {}});
  // This envelope is valid and successful, so only the 503 status makes the answer unusable.
  standin_.set_release(
      "/error",
      ReleaseRoute{503, Json{{"success", true}, {"data", policy_json("1.0.14", nullptr)}}, {}});
  standin_.set_release("/html", ReleaseRoute{200, "<html>", {}});
  // A well-formed policy whose http url gives no result is skipped like a failed request.
  standin_.set_release("/plainurl",
                       serve(policy_json("1.0.14", nullptr, "http://dl.example/q.dmg")));
  standin_.set_release(
      "/refused",
      ReleaseRoute{200, Json{{"success", false}, {"data", policy_json("1.0.14", nullptr)}}, {}});
  standin_.set_release("/good", serve(policy_json("1.0.14", "1.0.14")));
  // The first base is plain http on the test service's own port, so if it were asked its request
  // would count under the empty prefix.
  EndpointManager m = manager({"http://127.0.0.1:" + std::to_string(standin_.port()) + "/api/v1",
                               "/nulldata", "/error", "/html", "/plainurl", "/refused", "/good"});
  auto r = m.check_platform_version(kCurrent);
  ASSERT_TRUE(r.ok()) << r.error();
  // The good policy's minimum 1.0.14 is above 1.0.13, hence force_update, and that policy is the
  // one stored.
  EXPECT_EQ(r->status, "force_update");
  for (const char* p : {"/nulldata", "/error", "/html", "/plainurl", "/refused", "/good"}) {
    EXPECT_EQ(release_requests(p), 1) << p;
  }
  EXPECT_EQ(release_requests(""), 0) << "the check stops at the first usable answer";
  EXPECT_EQ(parse_platform_release(read_file(m.release_policy_path()))->min_version, "1.0.14");
}

TEST_F(ReleaseCheckTest, FallsBackToMemoryThenToTheFileThenFails) {
  EndpointManager m = manager();
  // Nothing anywhere.
  auto none = m.check_platform_version(kCurrent);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Release policy unavailable");

  // A stored file from an earlier run answers; it is not taken into memory.
  write_file(m.release_policy_path(),
             *write_platform_release(*read_platform_release(policy_json("1.0.13", nullptr))));
  auto from_file = m.check_platform_version(kCurrent);
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file->status, "ok");
  EXPECT_FALSE(m.accepted_release().has_value());

  // An accepted policy wins over the file while the service is unreachable.
  standin_.set_release("", serve(policy_json("1.0.14", nullptr)));
  ASSERT_EQ(m.check_platform_version(kCurrent)->status, "update_available");
  // The file is now broken and the service answers 500, so the update_available below can only
  // come from the policy accepted in memory by the previous check.
  write_file(m.release_policy_path(), "{broken");
  standin_.set_release("", ReleaseRoute{500, "down", {}});
  auto from_memory = m.check_platform_version(kCurrent);
  ASSERT_TRUE(from_memory.ok());
  EXPECT_EQ(from_memory->status, "update_available");
}

TEST_F(ReleaseCheckTest, AnHttpBaseIsNeverAsked) {
  // The cached list holds only an http base; the https default is appended after it.
  write_file(
      dir_.cache(),
      R"({"endpoints":[{"url":"http://127.0.0.1:)" + std::to_string(standin_.port()) +
          R"(/plain/api/v1","region":"global","priority":1}],"version":0,)"
          R"("is_china_network":false,"chat_endpoints":[],"client_version":{"latest_version":"",)"
          R"("min_version":"","update_url":"","changelog":"","force_message":""}})");
  EndpointManager m(dir_.cache(), settings_for(standin_));
  m.load_cache();
  // Two entries: the cached http base and the https default appended after it.
  ASSERT_EQ(m.list_endpoints().size(), 2u);
  standin_.set_release("/plain", serve(policy_json("1.0.14", nullptr)));
  standin_.set_release("", serve(policy_json("1.0.13", nullptr)));
  auto r = m.check_platform_version(kCurrent);
  ASSERT_TRUE(r.ok()) << r.error();
  // The http base's newer policy would have given update_available; ok proves only the default
  // base answered.
  EXPECT_EQ(r->status, "ok");
  EXPECT_EQ(release_requests("/plain"), 0);
  EXPECT_EQ(release_requests(""), 1);
}

TEST_F(ReleaseCheckTest, UnavailableReleaseIsStoredAndPassesTheGate) {
  // Even with an http url and versions far above the current one, an unavailable policy answers
  // ok, is stored, and does not hold the gate.
  standin_.set_release("", serve(policy_json("9.9.9", "9.9.9", "http://x", false)));
  EndpointManager m = manager();
  ASSERT_EQ(m.check_platform_version(kCurrent)->status, "ok");
  EXPECT_TRUE(std::filesystem::exists(m.release_policy_path()));
  EXPECT_TRUE(m.ensure_cached_version_allowed(kCurrent).ok());
}

TEST_F(ReleaseCheckTest, AForcedUpdateBindsTheGateAlsoAfterARestart) {
  standin_.set_release("", serve(policy_json("1.0.14", "1.0.14")));
  {
    EndpointManager m = manager();
    // With no policy in memory or on disk the gate lets the version through.
    ASSERT_TRUE(m.ensure_cached_version_allowed(kCurrent).ok()) << "no policy yet: the gate passes";
    ASSERT_EQ(m.check_platform_version(kCurrent)->status, "force_update");
    auto refused = m.ensure_cached_version_allowed(kCurrent);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "UPDATE_REQUIRED");
  }
  // A new process, before any check: the stored file still refuses.
  EndpointManager restarted(dir_.cache(), settings_for(standin_));
  auto refused = restarted.ensure_cached_version_allowed(kCurrent);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "UPDATE_REQUIRED");
  // 1.0.14 meets the stored minimum, so the same file lets it through.
  EXPECT_TRUE(restarted.ensure_cached_version_allowed("1.0.14").ok());

  // The gate fails open on a deleted or invalid file.
  for (const char* content :
       {"", "{not json", R"({"platform":"macos"})", R"({"platform":"darwin","available":true})"}) {
    SCOPED_TRACE(content);
    write_file(restarted.release_policy_path(), content);
    EXPECT_TRUE(restarted.ensure_cached_version_allowed(kCurrent).ok());
  }
  std::filesystem::remove(restarted.release_policy_path());
  EXPECT_TRUE(restarted.ensure_cached_version_allowed(kCurrent).ok());
}

TEST_F(ReleaseCheckTest, TheGateFallsBackToTheFileWhenTheMemoryPolicyGivesNoResult) {
  EndpointManager m = manager();
  const auto forcing = *read_platform_release(policy_json("1.0.14", "1.0.14"));
  const auto unusable = *read_platform_release(policy_json("1.0.14", "1.0.14", "http://x"));
  // Accepting writes both memory and the file; its http url means it yields no result.
  m.accept_release_policy(unusable);  // memory and file: a policy that gives no result
  EXPECT_TRUE(m.ensure_cached_version_allowed(kCurrent).ok());
  write_file(m.release_policy_path(), *write_platform_release(forcing));
  auto refused = m.ensure_cached_version_allowed(kCurrent);
  // Memory is consulted first, and because it gave no result the newly written forcing file
  // refuses.
  ASSERT_FALSE(refused.ok()) << "the file decides when memory gives no result";
  EXPECT_EQ(refused.error(), "UPDATE_REQUIRED");
}

TEST_F(ReleaseCheckTest, APolicyDirectoryThatIsAFileChangesOnlyMemory) {
  // The data directory cannot be created because a file takes its name (as a read-only
  // directory would refuse the write, but also when running as root).
  std::filesystem::create_directories(dir_.path());
  // A file named data blocks creating the policy directory.
  write_file(dir_.path() / "data", "not a directory");
  EndpointManager m = manager();
  standin_.set_release("", serve(policy_json("1.0.14", "1.0.14")));
  // The check still accepts the policy into memory, so the same manager's gate refuses.
  EXPECT_EQ(m.check_platform_version(kCurrent)->status, "force_update");
  EXPECT_FALSE(m.ensure_cached_version_allowed(kCurrent).ok());
  EndpointManager restarted(dir_.cache(), settings_for(standin_));
  EXPECT_TRUE(restarted.ensure_cached_version_allowed(kCurrent).ok()) << "no file was written";
}

TEST(ReleaseFileTest, KilledWritesLeaveTheOldOrTheNewPolicy) {
  ScratchDir dir;
  ServiceSettings offline;
  offline.web_host = "svc.test";
  // The settings point at a host that no test request uses; only accept_release_policy and the
  // file are exercised.
  EndpointManager m(dir.cache(), offline);
  // Two policies of different sizes; the writer alternates between them as fast as it can.
  const auto a = *read_platform_release(policy_json("1.0.14", nullptr));
  auto b = a;
  // The 64 KiB changelog makes each write of b slower, raising the chance a kill lands mid-write.
  b.changelog = std::string(64 * 1024, 'x');
  m.accept_release_policy(a);
  // A fixed seed keeps the sleep lengths of 200 to 3199 microseconds the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes forever, alternating b and a, until the parent kills it.
      for (unsigned i = 0;; ++i) m.accept_release_policy(i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // After any kill the file must parse as a whole policy equal to a or b, never a partial mix.
    auto stored = parse_platform_release(read_file(m.release_policy_path()));
    ASSERT_TRUE(stored.has_value()) << "round " << round << ": the file holds a whole policy";
    EXPECT_TRUE(*stored == a || *stored == b) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvane::service
