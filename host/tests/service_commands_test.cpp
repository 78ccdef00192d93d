// The six endpoint and release commands through the command table, the release gate of the
// tunnel commands and the setup step that registers the endpoint state.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <string>

#include "app/commands.h"
#include "app/release_gate.h"
#include "app/service_state.h"
#include "service/endpoint_manager.h"
#include "service/pending_update.h"
#include "shell/runtime.h"
#include "support/service/service_test_util.h"
#include "command_call.h"

namespace quorvane::app {
namespace {

using quorvane::testing::endpoint_json;
using quorvane::testing::EndpointListRoute;
using quorvane::testing::read_file;
using quorvane::testing::ReleaseRoute;
using quorvane::testing::ScratchDir;
using quorvane::testing::ServiceStandin;
using quorvane::testing::settings_for;
using shell::Json;

using quorvane::testing::call_command;

class ServiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.start());
    state_ = std::make_unique<service::EndpointManagerState>(
        service::EndpointManager(dir_.cache(), settings_for(standin_)));
    // Kept before overwriting so TearDown can restore whatever was registered before this test.
    saved_ = host_state().endpoints;
    host_state().endpoints = state_.get();
  }
  void TearDown() override {
    host_state().endpoints = saved_;
    standin_.stop();
  }

  std::string base(const std::string& prefix = "") { return standin_.api_base(prefix); }

  ServiceStandin standin_;
  ScratchDir dir_;
  std::unique_ptr<service::EndpointManagerState> state_;
  service::EndpointManagerState* saved_ = nullptr;
};

TEST_F(ServiceCommandsTest, EndpointCommandsAnswerThroughTheTable) {
  EndpointListRoute list;
  list.endpoints = Json::array({endpoint_json(base("/e1"), "global", 0)});
  list.version = 3;
  standin_.set_endpoint_list("", list);

  auto refreshed = call_command("refresh_remote_endpoints");
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  // A successful refresh answers with JSON null rather than the list.
  EXPECT_EQ(*refreshed, Json(nullptr));

  auto listed = call_command("get_endpoint_list");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->dump(), R"([{"url":")" + base("/e1") +
                                R"(","region":"global","priority":0},)"
                                R"({"url":")" +
                                base() + R"(","region":"global","priority":1}])");

  EXPECT_EQ(*call_command("get_api_base_url"), Json(base("/e1")));
  // Each report returns null; after these three reports the selection has moved off "/e1", as the
  // next check shows.
  for (int i = 0; i < 3; ++i) {
    auto reported = call_command("report_api_failure", Json{{"url", base("/e1")}});
    ASSERT_TRUE(reported.ok());
    EXPECT_EQ(*reported, Json(nullptr));
  }
  EXPECT_EQ(*call_command("get_api_base_url"), Json(base()));
  EXPECT_TRUE(std::filesystem::exists(dir_.cache())) << "a failure report saves the cache";

  // Makes "/e1" answer its health check with 503, so the probe counts one more failure for it.
  standin_.set_health("/e1", {503, {}});
  auto probed = call_command("probe_endpoints");
  ASSERT_TRUE(probed.ok());
  ASSERT_EQ(probed->size(), 2u);
  EXPECT_EQ((*probed)[0]["state"], "open");
  EXPECT_EQ((*probed)[0]["latency_ms"], Json(nullptr));
  // 4 is the three reported failures plus the failed probe.
  EXPECT_EQ((*probed)[0]["consecutive_failures"], 4);
  EXPECT_EQ((*probed)[1]["state"], "closed");
  // Only the endpoint that answered carries a latency; the open one reports null.
  EXPECT_TRUE((*probed)[1]["latency_ms"].is_number_unsigned());
}

// A missing url and a url that is not a string are both refused with the "invalid args `url`"
// prefix naming the command.
TEST_F(ServiceCommandsTest, ReportApiFailureNeedsATextUrl) {
  auto missing = call_command("report_api_failure");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "invalid args `url` for command `report_api_failure`: command report_api_failure "
            "missing required key url");
  auto wrong = call_command("report_api_failure", Json{{"url", 5}});
  ASSERT_FALSE(wrong.ok());
  // rfind(prefix, 0) == 0 checks that the error starts with the prefix; only the prefix is fixed
  // for the wrong-type case.
  EXPECT_EQ(wrong.error().rfind("invalid args `url` for command `report_api_failure`: ", 0), 0u)
      << wrong.error();
}

// With no release route the check fails, yet the gate still lets commands through. Once a policy
// with min_version 1.0.14 is fetched, the current 1.0.13 is below it, so the status is
// force_update and the gate refuses.
TEST_F(ServiceCommandsTest, CheckClientVersionAndTheGate) {
  auto unavailable = call_command("check_client_version");
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error(), "Release policy unavailable");
  // The gate passes while no release policy has been fetched.
  EXPECT_TRUE(ask_release_gate().ok());

  Json policy = {{"platform", "macos"},     {"release_platform", "darwin-aarch64"},
                 {"available", true},       {"latest_version", "1.0.14"},
                 {"min_version", "1.0.14"}, {"url", "https://dl.example/q"},
                 {"changelog", "c"}};
  standin_.set_release("", ReleaseRoute{200, Json{{"success", true}, {"data", policy}}, {}});
  auto checked = call_command("check_client_version");
  ASSERT_TRUE(checked.ok()) << checked.error();
  // current_version 1.0.13 is below min_version 1.0.14, so the status is force_update rather than
  // an optional update.
  EXPECT_EQ(checked->dump(),
            R"({"status":"force_update","current_version":"1.0.13","latest_version":"1.0.14",)"
            R"("min_version":"1.0.14","update_url":"https://dl.example/q","changelog":"c",)"
            R"("force_message":""})");
  // After a forced update is known, the gate refuses with UPDATE_REQUIRED.
  auto gate = ask_release_gate();
  ASSERT_FALSE(gate.ok());
  EXPECT_EQ(gate.error(), "UPDATE_REQUIRED");
  // The gate released the lock: the next command gets it.
  EXPECT_TRUE(call_command("get_api_base_url").ok());
}

// With no endpoint state registered the gate passes. The pointer is restored afterwards, and an
// EXPECT failure does not return early, so the restore still runs.
TEST(ReleaseGateTest, PassesBeforeTheEndpointStateExists) {
  auto* saved = host_state().endpoints;
  host_state().endpoints = nullptr;
  EXPECT_TRUE(ask_release_gate().ok());
  host_state().endpoints = saved;
}

// With HOME and XDG_DATA_HOME both unset, the app data directory cannot be found and registration
// fails without registering anything. Pointing XDG_DATA_HOME at a scratch directory then lets it
// register both states and start the start-up task.
TEST(EndpointSetupTest, RegistersTheStatesAndRunsTheStartUpTask) {
  ScratchDir dir;
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // A failed registration leaves endpoints null.
  auto failed = register_endpoint_state();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to get app data dir");
  EXPECT_EQ(host_state().endpoints, nullptr);

  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  // HOME is restored only if it was set before; an unset HOME stays unset.
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(register_endpoint_state().ok());
  ASSERT_NE(host_state().endpoints, nullptr);
  ASSERT_NE(host_state().pending_update, nullptr);
  // A newly registered pending update holds no update.
  EXPECT_FALSE(host_state().pending_update->update.has_value());
  // The task takes the lock first; once it is ours the start-up run has finished and its probe
  // pass has written the cache (whether or not a service answered).
  shell::runtime::wait_idle();
  auto manager = host_state().endpoints->lock();
  // The cache path is XDG_DATA_HOME, then the app's directory name, then endpoint_cache.json.
  EXPECT_EQ(manager->cache_path(), dir.path() / "com.quorvane.desktop" / "endpoint_cache.json");
  EXPECT_TRUE(std::filesystem::exists(manager->cache_path()));
}

}  // namespace
}  // namespace quorvane::app
