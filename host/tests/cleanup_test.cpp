#include "app/cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/log.h"
#include "support/process.h"
#include "tunnel/proxy.h"
#include "tunnel/xray.h"
#include "tunnel_fixtures.h"

extern char** environ;

namespace quorvane::app {
namespace {

using namespace quorvane::testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kStartupPrefix[] = "[tervanox_desktop_lib] [info] [startup-cleanup] ";

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override { tunnel::kill_switch_active().store(false); }
  void TearDown() override {
    ASSERT_TRUE(tunnel::stop_xray());
    tunnel::kill_switch_active().store(false);
    for (pid_t pid : leftovers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Everything a connected session holds: core, system proxy, kill switch.
  void connect() {
    ASSERT_TRUE(
        tunnel::start_xray(install_.places(), core_config(socks_, free_port(), free_port())));
    ASSERT_TRUE(tunnel::set_system_proxy("127.0.0.1", socks_));
    ASSERT_TRUE(switch_.enable(socks_, {"203.0.113.7"}));
    ASSERT_TRUE(eventually([&] { return port_accepts(socks_); }));
  }

  // A core of this installation left running by a host that crashed.
  pid_t spawn_leftover() {
    fs::create_directories(install_.config_dir());
    const fs::path config = install_.config_dir() / "config.json";
    if (!fs::exists(config)) write_file(config, R"({"inbounds":[]})");
    std::string p = install_.core_path().string(), flag = "-config", c = config.string();
    char* argv[] = {p.data(), flag.data(), c.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, environ), 0);
    leftovers_.push_back(pid);
    return pid;
  }

  bool anchor_loaded() {
    return tools_.state("pfctl").value("anchors", Json::object()).contains(tunnel::kAnchorName);
  }

  std::vector<std::string> tools_run() {
    std::vector<std::string> names;
    for (const auto& argv : tools_.trace()) names.push_back(argv[0]);
    return names;
  }

  StandinTools tools_;
  CoreInstall install_;
  TempDir anchors_;
  tunnel::KillSwitch switch_{anchors_.path()};
  std::uint16_t socks_ = free_port();
  std::vector<pid_t> leftovers_;
};

TEST_F(CleanupTest, ExitCleanupUndoesKillSwitchProxyAndCoreInThatOrder) {
  connect();
  tools_.clear_trace();
  LogCapture log(log::root());

  cleanup_before_exit(switch_);
  EXPECT_FALSE(tunnel::kill_switch_active().load());
  EXPECT_FALSE(fs::exists(switch_.anchor_file()));
  EXPECT_FALSE(anchor_loaded());
  EXPECT_FALSE(tools_.proxy("socks")["enabled"].get<bool>());
  EXPECT_FALSE(tunnel::is_xray_running());
  EXPECT_FALSE(port_accepts(socks_)) << "the core outlived the clean-up";
  const auto order = tools_run();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "pfctl") << "the kill switch goes first";
  EXPECT_EQ(std::count(order.begin(), order.end(), "pfctl"), 1);

  // Repeated runs find nothing to undo: no pf call, no log line.
  tools_.clear_trace();
  cleanup_before_exit(switch_);
  cleanup_before_exit(switch_);
  const auto again = tools_run();
  EXPECT_EQ(std::count(again.begin(), again.end(), "pfctl"), 0);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(CleanupTest, ProxyFailureIsLoggedAndTheCoreStillStops) {
  connect();
  tools_.knob("networksetup.no-services");
  LogCapture log(log::root());
  cleanup_before_exit(switch_);
  EXPECT_THAT(log.lines(),
              ElementsAre("[tervanox_desktop_lib] [error] [exit-cleanup] system proxy: "
                          "清除系统代理失败: failed to get default network interface"));
  EXPECT_FALSE(tunnel::is_xray_running());
  EXPECT_FALSE(anchor_loaded());
}

TEST_F(CleanupTest, StartupAfterACrashWhileConnected) {
  fs::create_directories(install_.config_dir());
  write_file(install_.config_dir() / "config.json", core_config(socks_, free_port(), free_port()));
  const pid_t leftover = spawn_leftover();
  tools_.put_proxy("socks", true, "127.0.0.1", socks_);
  ASSERT_TRUE(switch_.enable(socks_, {"203.0.113.7"}));
  tunnel::kill_switch_active().store(false);  // the flag died with the crashed run
  ASSERT_TRUE(eventually([&] {
    auto n = support::run_process("pgrep", {"-f", tunnel::orphan_pattern(install_.core_path())});
    return n && !n->std_out.empty();
  }));

  LogCapture log(log::root());
  cleanup_stale_residue(install_.places(), switch_);
  EXPECT_THAT(log.lines(), ElementsAre(std::string(kStartupPrefix) + "已清除残留的系统代理设置",
                                       std::string(kStartupPrefix) + "已结束 1 个孤儿 xray 进程"));
  EXPECT_FALSE(tools_.proxy("socks")["enabled"].get<bool>());
  int status = 0;
  EXPECT_EQ(::waitpid(leftover, &status, 0), leftover);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  leftovers_.clear();
  EXPECT_FALSE(anchor_loaded());
  EXPECT_FALSE(fs::exists(switch_.anchor_file()));
  EXPECT_FALSE(tunnel::kill_switch_active().load());
}

TEST_F(CleanupTest, StartupLeavesOtherProxiesAlone) {
  struct Case {
    bool stored_config;
    std::string host;
    int port;
    bool cleared;
  } cases[] = {
      {true, "127.0.0.1", 18080, false},  // another local proxy program's port
      {true, "192.168.1.2", 10808, false},
      {false, "localhost", 10808, true},  // no stored configuration: 10808 counts as ours
      {false, "127.0.0.1", 10809, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(install_.config_dir());
    if (c.stored_config) {
      fs::create_directories(install_.config_dir());
      write_file(install_.config_dir() / "config.json", core_config(10808, 10809, 10085));
    }
    tools_.put_proxy("socks", true, c.host, c.port);
    LogCapture log(log::root());
    cleanup_stale_residue(install_.places(), switch_);
    EXPECT_EQ(tools_.proxy("socks")["enabled"].get<bool>(), !c.cleared) << c.host << ":" << c.port;
    EXPECT_EQ(log.lines().size(), c.cleared ? 1u : 0u) << c.host << ":" << c.port;
  }
}

TEST_F(CleanupTest, StartupFailuresAreLoggedAndEveryStepRuns) {
  tools_.knob("networksetup.garbled");
  TempDir empty;
  tunnel::Places no_core{[&]() -> Result<fs::path> { return empty.path(); },
                         install_.places().config_dir};
  ASSERT_TRUE(switch_.enable(10808, {}));
  LogCapture log(log::root());
  cleanup_stale_residue(no_core, switch_);
  EXPECT_THAT(log.lines(),
              ElementsAre(std::string(kStartupPrefix) +
                              "系统代理残留检查失败: 读取系统代理状态失败: failed to parse string",
                          std::string(kStartupPrefix) + "孤儿 xray 清理跳过: xray-core 不存在: \"" +
                              empty.path().string() + "/bin/xray\""));
  EXPECT_FALSE(anchor_loaded()) << "the anchor step must still run";
}

}  // namespace
}  // namespace quorvane::app
