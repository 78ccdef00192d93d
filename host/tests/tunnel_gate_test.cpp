// The force-update gate on the tunnel commands: with a forced update stored by an earlier run,
// the four commands that start or reconfigure traffic refuse before touching anything, while the
// ones that take traffic down keep working.
#include <gtest/gtest.h>

#include <future>

#include "app/commands.h"
#include "command_call.h"
#include "service/endpoint_manager.h"
#include "tunnel/killswitch.h"
#include "tunnel/ports.h"
#include "tunnel/proxy.h"
#include "tunnel/xray.h"
#include "tunnel_fixtures.h"

namespace quorvane::app {
namespace {

using namespace quorvane::testing_support;

using quorvane::testing::call_command;

// Each test starts with a forced-update record already on disk in a temporary data folder, and
// with an `EndpointManagerState` built from that cache installed as the process-wide
// `host_state().endpoints`. The config home and the pf anchor folder are sent through environment
// variables to temporary folders, so the side-effect checks can look there.
class TunnelGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An earlier run accepted a policy whose minimum is above this client.
    const fs::path cache = data_.path() / "endpoint_cache.json";
    service::PlatformRelease forced;
    forced.platform = "macos";
    forced.release_platform = "darwin-aarch64";
    forced.available = true;
    forced.latest_version = "1.0.14";
    forced.min_version = "1.0.14";
    forced.url = "https://dl.example/quorvane";
    // The manager here is a temporary. The state below is built from a fresh manager, so the gate
    // can only see the forced update through the release file that the next assertion checks.
    service::EndpointManager(cache).accept_release_policy(forced);
    ASSERT_TRUE(fs::exists(data_.path() / "endpoint_cache.release.json"));

    state_ = std::make_unique<service::EndpointManagerState>(service::EndpointManager(cache));
    // The previous global pointer is kept so TearDown can put it back. TearDown runs before
    // `state_` is destroyed, so the global never points at freed state between tests.
    saved_ = host_state().endpoints;
    host_state().endpoints = state_.get();
    // The kill-switch flag is process-wide, so it is reset here and again in TearDown to keep one
    // test's value from reaching the next.
    tunnel::kill_switch_active().store(false);
  }
  void TearDown() override {
    host_state().endpoints = saved_;
    // `stop_xray` must succeed even when no core was started, as in the gated test.
    ASSERT_TRUE(tunnel::stop_xray());
    tunnel::kill_switch_active().store(false);
  }

  TempDir data_;
  TempDir config_home_;
  TempDir anchors_;
  // The `ScopedEnv` members are declared after the folders whose paths they export. They are
  // therefore restored before those folders are destroyed.
  ScopedEnv xdg_config_{"XDG_CONFIG_HOME", config_home_.path().string()};
  ScopedEnv anchor_dir_{"QUORVANE_PF_ANCHOR_DIR", anchors_.path().string()};
  StandinTools tools_;
  CoreInstall install_;
  std::unique_ptr<service::EndpointManagerState> state_;
  service::EndpointManagerState* saved_ = nullptr;
};

TEST_F(TunnelGateTest, GatedCommandsRefuseAndTouchNothing) {
  const std::uint16_t port = free_port();
  // `port` is both the requested local port and the one later checked for being unbound.
  const std::string config = core_config(port, free_port(), free_port());
  struct Case {
    const char* name;
    Json args;
  } cases[] = {
      {"start_vpn", Json{{"config", config}, {"localPort", port}}},
      {"start_xray", Json{{"config", config}, {"localPort", port}}},
      {"restart_xray_process", Json::object()},
      {"set_proxy", Json{{"host", "127.0.0.1"}, {"port", port}}},
  };
  for (const auto& c : cases) {
    auto answer = call_command(c.name, c.args);
    // A false outcome is the error branch. Every gated command must fail with exactly
    // `UPDATE_REQUIRED`, whatever its arguments.
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), "UPDATE_REQUIRED") << c.name;
  }
  // These checks confirm that none of the four refusals left a trace: no core process, no config
  // folder under XDG_CONFIG_HOME, no recorded tool call, and the port still unbound.
  EXPECT_FALSE(tunnel::is_xray_running());
  EXPECT_FALSE(fs::exists(config_home_.path() / "com.quorvane.desktop"))
      << "config.json was written";
  EXPECT_TRUE(tools_.trace().empty()) << "the system proxy was touched";
  EXPECT_TRUE(tunnel::check_port_available(port));

  // Argument errors still come first.
  EXPECT_EQ(
      call_command("set_proxy", Json{{"host", "127.0.0.1"}}).error(),
      "invalid args `port` for command `set_proxy`: command set_proxy missing required key port");
}

// The forced update stays stored here too, yet every teardown command still answers.
TEST_F(TunnelGateTest, CommandsThatTakeTrafficDownStillWork) {
  const std::uint16_t port = free_port();
  ASSERT_TRUE(tunnel::start_xray(install_.places(), core_config(port, free_port(), free_port())));
  EXPECT_EQ(*call_command("stop_xray"), Json(nullptr));
  EXPECT_FALSE(tunnel::is_xray_running());

  ASSERT_TRUE(tunnel::start_xray(install_.places(), core_config(port, free_port(), free_port())));
  ASSERT_TRUE(tunnel::set_system_proxy("127.0.0.1", port));
  EXPECT_EQ(*call_command("stop_vpn"), Json(nullptr));
  EXPECT_FALSE(tunnel::is_xray_running());
  // `stop_vpn` stops the core and also turns the system SOCKS proxy off.
  EXPECT_FALSE(tools_.proxy("socks")["enabled"].get<bool>());

  ASSERT_TRUE(tunnel::set_system_proxy("127.0.0.1", port));
  EXPECT_EQ(*call_command("clear_proxy"), Json(nullptr));
  EXPECT_FALSE(tools_.proxy("socks")["enabled"].get<bool>());

  auto enabled =
      call_command("enable_kill_switch", Json{{"proxyPort", port}, {"nodeIps", {"203.0.113.7"}}});
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(*call_command("is_kill_switch_active"), Json(true));
  // pfctl refuses the flush: the command says so and the switch still counts as active.
  tools_.knob("pfctl.unprivileged");
  auto refused = call_command("disable_kill_switch");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Permission denied"), std::string::npos) << refused.error();
  EXPECT_EQ(*call_command("is_kill_switch_active"), Json(true));
  tools_.knob("pfctl.unprivileged", false);

  EXPECT_EQ(*call_command("disable_kill_switch"), Json(nullptr));
  EXPECT_EQ(*call_command("is_kill_switch_active"), Json(false));
  // A successful disable also removes the anchor file from the redirected anchor folder.
  EXPECT_FALSE(fs::exists(anchors_.path() / tunnel::kAnchorName));

  // Every disconnect sends the command; with nothing of ours loaded an install without
  // administrator rights must not see pfctl's refusal.
  tools_.knob("pfctl.unprivileged");
  // The trace is cleared so that only this second disable can record tool calls. An empty trace
  // then proves pfctl was not run at all.
  tools_.clear_trace();
  auto nothing_loaded = call_command("disable_kill_switch");
  ASSERT_TRUE(nothing_loaded) << nothing_loaded.error();
  EXPECT_EQ(*nothing_loaded, Json(nullptr));
  EXPECT_TRUE(tools_.trace().empty()) << "pfctl ran with nothing of ours loaded";
}

}  // namespace
}  // namespace quorvane::app
