#include "app/cleanup.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "command_call.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/process.h"
#include "tunnel/proxy.h"
#include "tunnel/proxy_record.h"
#include "tunnel/xray.h"
#include "tunnel_fixtures.h"

extern char** environ;

namespace quorvane::app {
namespace {

using namespace quorvane::testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kStartupPrefix[] = "[tervanox_desktop_lib] [info] [startup-cleanup] ";
constexpr char kRefusedFlush[] =
    "pfctl -a com.tervanox.killswitch -F all 失败（需要管理员权限）: pfctl: /dev/pf: Permission "
    "denied";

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
    ASSERT_TRUE(tunnel::set_own_system_proxy(install_.places(), "127.0.0.1", socks_));
    ASSERT_TRUE(switch_.enable(socks_, {"203.0.113.7"}));
    ASSERT_TRUE(eventually([&] { return port_accepts(socks_); }));
  }

  fs::path proxy_record() const { return install_.config_dir() / tunnel::kProxyRecordFileName; }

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

  int pfctl_flushes() { return tools_.count({"pfctl", "-a", tunnel::kAnchorName, "-F", "all"}); }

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

  cleanup_before_exit(switch_, install_.places());
  EXPECT_FALSE(tunnel::kill_switch_active().load());
  EXPECT_FALSE(fs::exists(switch_.anchor_file()));
  EXPECT_FALSE(anchor_loaded());
  EXPECT_FALSE(tools_.proxy("socks")["enabled"].get<bool>());
  EXPECT_FALSE(fs::exists(proxy_record())) << "the proxy is off: the record names nothing";
  EXPECT_FALSE(tunnel::is_xray_running());
  EXPECT_FALSE(port_accepts(socks_)) << "the core outlived the clean-up";
  const auto order = tools_run();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "pfctl") << "the kill switch goes first";
  EXPECT_EQ(std::count(order.begin(), order.end(), "pfctl"), 1);

  // Repeated runs find nothing to undo: no pf call, no log line.
  tools_.clear_trace();
  cleanup_before_exit(switch_, install_.places());
  cleanup_before_exit(switch_, install_.places());
  const auto again = tools_run();
  EXPECT_EQ(std::count(again.begin(), again.end(), "pfctl"), 0);
  EXPECT_THAT(log.lines(), IsEmpty());
}

// An update install runs the exit clean-up and, when the install fails, the process goes on. A
// flush pfctl refused leaves our rules loaded: the switch must still count as active, so the page
// and the next disable ask pfctl again instead of taking the rules for gone.
TEST_F(CleanupTest, ExitCleanupInAProcessThatGoesOnKeepsTheKillSwitchPfctlRefusedToLift) {
  connect();
  tools_.knob("pfctl.unprivileged");
  LogCapture log(log::root());
  LogCapture switch_log(log::module("killswitch"));

  cleanup_before_update_install(switch_, install_.places());
  EXPECT_FALSE(tools_.proxy("socks")["enabled"].get<bool>());
  EXPECT_FALSE(tunnel::is_xray_running());
  EXPECT_TRUE(tunnel::kill_switch_active().load());
  EXPECT_EQ(*testing::call_command("is_kill_switch_active"), Json(true));
  EXPECT_TRUE(fs::exists(switch_.anchor_file()));
  EXPECT_TRUE(anchor_loaded());
  EXPECT_THAT(log.lines(), ElementsAre(std::string("[tervanox_desktop_lib] [error] "
                                                   "[exit-cleanup] kill switch: ") +
                                       kRefusedFlush));
  EXPECT_THAT(switch_log.lines(), IsEmpty()) << "the refusal is logged once, by the clean-up";

  auto refused = switch_.disable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefusedFlush);
  EXPECT_TRUE(tunnel::kill_switch_active().load());
  EXPECT_TRUE(anchor_loaded());

  tools_.knob("pfctl.unprivileged", false);
  auto lifted = switch_.disable();
  EXPECT_TRUE(lifted) << lifted.error();
  EXPECT_FALSE(tunnel::kill_switch_active().load());
  EXPECT_FALSE(fs::exists(switch_.anchor_file()));
  EXPECT_FALSE(anchor_loaded());
}

// One quit runs the exit clean-up up to three times. A flush pfctl refused keeps the flag, so each
// run would ask again, and a hung pfctl would hold the quit up once per run. The update install's
// run is not the exit (the process goes on when the install fails), and an enable after the
// exit's try loads rules that the next run must still flush.
TEST_F(CleanupTest, OneExitAsksPfctlOnceButAnUpdateInstallDoesNotCountAsTheExit) {
  connect();
  tools_.knob("pfctl.refuse-flush");
  tools_.clear_trace();
  LogCapture log(log::root());
  const std::string refused_line =
      std::string("[tervanox_desktop_lib] [error] [exit-cleanup] kill switch: ") + kRefusedFlush;
  const std::string asked_line =
      "[tervanox_desktop_lib] [info] [exit-cleanup] kill switch: pfctl was asked earlier in this "
      "exit";

  cleanup_before_update_install(switch_, install_.places());
  EXPECT_EQ(pfctl_flushes(), 1);
  for (int run = 0; run < 3; ++run) cleanup_before_exit(switch_, install_.places());
  EXPECT_EQ(pfctl_flushes(), 2) << "the update install's try counted as the exit's, or the exit "
                                   "asked pfctl more than once";
  EXPECT_THAT(log.lines(), ElementsAre(refused_line, refused_line, asked_line, asked_line));
  EXPECT_TRUE(tunnel::kill_switch_active().load()) << "the rules are still loaded";
  EXPECT_TRUE(anchor_loaded());
  EXPECT_FALSE(tools_.proxy("socks")["enabled"].get<bool>());
  EXPECT_FALSE(tunnel::is_xray_running());

  tools_.knob("pfctl.refuse-flush", false);
  ASSERT_TRUE(switch_.enable(socks_, {"198.51.100.9"}));
  tools_.clear_trace();
  cleanup_before_exit(switch_, install_.places());
  EXPECT_EQ(pfctl_flushes(), 1) << "rules loaded after the exit's try were left in place";
  EXPECT_FALSE(anchor_loaded());
  EXPECT_FALSE(tunnel::kill_switch_active().load());
  EXPECT_FALSE(fs::exists(switch_.anchor_file()));
}

// An enable that loaded the anchor but failed afterwards left the flag false and the file as the
// only mark of rules that block every connection.
TEST_F(CleanupTest, ExitCleanupFlushesAHalfAppliedAnchor) {
  tools_.knob("pfctl.fail-enable");
  ASSERT_FALSE(switch_.enable(socks_, {"203.0.113.7"}));
  tools_.knob("pfctl.fail-enable", false);
  ASSERT_FALSE(tunnel::kill_switch_active().load());
  ASSERT_TRUE(anchor_loaded());
  LogCapture log(log::root());

  cleanup_before_exit(switch_, install_.places());
  EXPECT_FALSE(anchor_loaded());
  EXPECT_FALSE(fs::exists(switch_.anchor_file()));
  EXPECT_FALSE(tunnel::kill_switch_active().load());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(CleanupTest, ProxyFailureIsLoggedAndTheCoreStillStops) {
  connect();
  tools_.knob("networksetup.no-services");
  LogCapture log(log::root());
  cleanup_before_exit(switch_, install_.places());
  EXPECT_THAT(log.lines(),
              ElementsAre("[tervanox_desktop_lib] [error] [exit-cleanup] system proxy: "
                          "清除系统代理失败: failed to get default network interface"));
  EXPECT_EQ(tunnel::read_proxy_record(install_.places()).ports, std::vector<std::uint16_t>{socks_})
      << "the proxy is still on: the next start must know it as ours";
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

// A run that died after rewriting config.json for port B but before moving the proxy there left
// the proxy at its earlier port A: the record names A, so it is ours all the same. A proxy the
// record does not name is still left alone; once the proxy is known, the record goes.
TEST_F(CleanupTest, StartupTakesThePortsOfTheProxyRecordAsOurs) {
  const std::uint16_t a = socks_;
  const std::uint16_t b = free_port();
  const int foreign = free_port();
  struct Case {
    const char* what;
    bool enabled;
    std::string host;
    int port;
    bool cleared;
  } cases[] = {
      {"left at the recorded port", true, "127.0.0.1", a, true},
      {"another program's local proxy", true, "127.0.0.1", foreign, false},
      {"recorded port on another machine", true, "192.0.2.1", a, false},
      {"already off", false, "127.0.0.1", a, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tunnel::set_own_system_proxy(install_.places(), "127.0.0.1", a));
    write_file(install_.config_dir() / "config.json", core_config(b, free_port(), free_port()));
    for (const char* kind : {"socks", "secureweb", "web"}) {
      tools_.put_proxy(kind, c.enabled, c.host, c.port);
    }
    LogCapture log(log::root());
    cleanup_stale_residue(install_.places(), switch_);
    EXPECT_EQ(tools_.proxy("socks")["enabled"].get<bool>(), c.enabled && !c.cleared) << c.what;
    EXPECT_EQ(log.lines(), c.cleared ? std::vector<std::string>{std::string(kStartupPrefix) +
                                                                "已清除残留的系统代理设置"}
                                     : std::vector<std::string>{})
        << c.what;
    EXPECT_FALSE(fs::exists(proxy_record())) << c.what;
  }

  // A check that could not read the proxy decides nothing: the record stays.
  ASSERT_TRUE(tunnel::set_own_system_proxy(install_.places(), "127.0.0.1", a));
  tools_.knob("networksetup.garbled");
  cleanup_stale_residue(install_.places(), switch_);
  EXPECT_EQ(tunnel::read_proxy_record(install_.places()).ports, std::vector<std::uint16_t>{a});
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

// The anchor a crashed run left loaded cannot go without rights: the file stays as its mark and
// the next start (or disable) tries again.
TEST_F(CleanupTest, StartupLogsAnAnchorPfctlRefusedToFlushAndKeepsItsFile) {
  ASSERT_TRUE(switch_.enable(socks_, {"203.0.113.7"}));
  tunnel::kill_switch_active().store(false);  // the flag died with the crashed run
  tools_.knob("pfctl.unprivileged");
  LogCapture log(log::root());
  LogCapture switch_log(log::module("killswitch"));

  const std::string refused_line =
      std::string(kStartupPrefix) + "Kill Switch 残留清理失败: " + kRefusedFlush;
  cleanup_stale_residue(install_.places(), switch_);
  EXPECT_THAT(log.lines(), ElementsAre(refused_line));
  EXPECT_THAT(switch_log.lines(), IsEmpty()) << "the refusal is logged once, by the clean-up";
  EXPECT_TRUE(fs::exists(switch_.anchor_file()));
  EXPECT_TRUE(anchor_loaded());

  tools_.knob("pfctl.unprivileged", false);
  cleanup_stale_residue(install_.places(), switch_);
  EXPECT_FALSE(fs::exists(switch_.anchor_file()));
  EXPECT_FALSE(anchor_loaded());
  EXPECT_THAT(log.lines(), ElementsAre(refused_line)) << "a successful flush is no news";
}

// Without administrator rights pfctl refuses the start-up flush at every launch. It is still asked
// each time (an earlier run may have left rules loaded), but its refusal is news only while
// something of ours may be loaded: the anchor file is there or the flag is set.
TEST_F(CleanupTest, StartupLogsARefusedFlushOnlyWhileRulesOfOursMayBeLoaded) {
  struct Case {
    const char* name;
    bool file;
    bool flag;
    bool logged;
  } cases[] = {
      {"nothing of ours", false, false, false},
      {"anchor file left by an earlier run", true, false, true},
      {"flag set", false, true, true},
  };
  const std::string refused_line =
      std::string(kStartupPrefix) + "Kill Switch 残留清理失败: " + kRefusedFlush;
  tools_.knob("pfctl.unprivileged");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(switch_.anchor_file());
    if (c.file) write_file(switch_.anchor_file(), tunnel::kill_switch_rules({"203.0.113.7"}));
    tunnel::kill_switch_active().store(c.flag);
    tools_.clear_trace();
    LogCapture log(log::root());

    cleanup_stale_residue(install_.places(), switch_);
    EXPECT_EQ(pfctl_flushes(), 1) << "the start-up clean-up must always ask pfctl";
    EXPECT_EQ(log.lines(),
              c.logged ? std::vector<std::string>{refused_line} : std::vector<std::string>{});
    EXPECT_EQ(fs::exists(switch_.anchor_file()), c.file) << "a refusal changed the file";
    EXPECT_EQ(tunnel::kill_switch_active().load(), c.flag) << "a refusal changed the flag";
  }
}

// The proxy follows the default route: set on Wi-Fi, then on a dock's wired service once the route
// moved there (the watchdog sets it again). No clear may leave a proxy of ours on either service,
// also when no default route is left at the clear; another program's proxy on a service we once
// set stays. The commands keep their record in the application's configuration directory.
class NetworkChangeTest : public CleanupTest {
 protected:
  static constexpr char kWifi[] = "Wi-Fi";
  static constexpr char kDock[] = "Dock Ethernet";

  void SetUp() override {
    CleanupTest::SetUp();
    lay_out_network();
  }

  // Wi-Fi and the dock's service, the default route on Wi-Fi, no proxy set anywhere.
  void lay_out_network() {
    // As on macOS, the service name need not be its hardware port's.
    tools_.network(
        Json::array(
            {Json{{"name", kWifi}, {"device", "en0"}},
             Json{{"name", kDock}, {"hardware_port", "USB 10/100/1000 LAN"}, {"device", "en7"}}}),
        "en0");
  }

  void set_proxy_command() {
    auto set = testing::call_command("set_proxy", {{"host", "127.0.0.1"}, {"port", socks_}});
    ASSERT_TRUE(set) << set.error();
  }

  // Connected on Wi-Fi; the dock takes the default route and the watchdog sets the proxy there.
  void set_on_wifi_then_dock() {
    set_proxy_command();
    tools_.route_to("en7");
    set_proxy_command();
    for (const char* service : {kWifi, kDock}) {
      ASSERT_EQ(tools_.proxy("socks", service),
                (Json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", socks_}}))
          << service;
    }
  }

  // Connected on Wi-Fi afresh (a core, our proxy and its record), `then` what happens next; then
  // the network loses its default route.
  void connect_then_lose_route(const std::function<void()>& then) {
    tools_.knob("networksetup.ignore-writes", false);
    tools_.knob("route.no-default", false);
    lay_out_network();
    fs::remove(record());
    start_core();
    set_proxy_command();
    then();
    tools_.knob("route.no-default");
  }

  bool any_proxy_on(const std::string& service) {
    bool on = false;
    for (const char* kind : {"socks", "secureweb", "web"}) {
      on |= tools_.proxy(kind, service)["enabled"].get<bool>();
    }
    return on;
  }

  // Any proxy kind of the service on and pointing at our local inbound.
  bool ours_on(const std::string& service) {
    const Json ours{{"enabled", true}, {"server", "127.0.0.1"}, {"port", socks_}};
    bool on = false;
    for (const char* kind : {"socks", "secureweb", "web"}) {
      on |= tools_.proxy(kind, service) == ours;
    }
    return on;
  }

  void start_core() {
    ASSERT_TRUE(
        tunnel::start_xray(install_.places(), core_config(socks_, free_port(), free_port())));
  }

  // Each clear, answering what it said of a failure: the command's error, the clean-up's log.
  struct Clear {
    const char* name;
    std::function<std::string()> run;
  };
  std::vector<Clear> clears() {
    const auto command = [](const char* name) {
      return [name] {
        auto done = testing::call_command(name);
        return done ? std::string() : done.error();
      };
    };
    const auto logged = [](const std::function<void()>& cleanup) {
      LogCapture log(log::root());
      cleanup();
      std::string text;
      for (const auto& line : log.lines()) text += line + "\n";
      return text;
    };
    return {
        {"clear_proxy", command("clear_proxy")},
        {"stop_vpn", command("stop_vpn")},
        {"exit clean-up",
         [this, logged] { return logged([this] { cleanup_before_exit(switch_, places_); }); }},
        {"start-up clean-up",
         [this, logged] { return logged([this] { cleanup_stale_residue(places_, switch_); }); }},
    };
  }

  std::function<std::string()> clear_named(std::string_view name) {
    for (auto& clear : clears()) {
      if (clear.name == name) return std::move(clear.run);
    }
    ADD_FAILURE() << "no clear named " << name;
    return [] { return std::string(); };
  }

  fs::path record() const { return *paths::app_config_dir() / tunnel::kProxyRecordFileName; }

  TempDir config_home_;
  ScopedEnv xdg_config_{"XDG_CONFIG_HOME", config_home_.path().string()};
  // The commands' configuration directory, with the core of this test's installation.
  tunnel::Places places_{install_.places().resource_dir, &paths::app_config_dir};
};

TEST_F(NetworkChangeTest, EveryClearTakesOursOffEachServiceItWasSetOn) {
  for (const auto& clear : clears()) {
    for (const bool route_at_clear : {true, false}) {
      SCOPED_TRACE(std::string(clear.name) + (route_at_clear ? "" : ", no default route"));
      tools_.knob("route.no-default", false);
      tools_.route_to("en0");
      fs::remove(record());
      set_on_wifi_then_dock();
      tools_.knob("route.no-default", !route_at_clear);

      clear.run();
      EXPECT_FALSE(any_proxy_on(kWifi)) << "ours outlived the clear on the service it left";
      EXPECT_FALSE(any_proxy_on(kDock));
      if (route_at_clear) EXPECT_FALSE(fs::exists(record())) << "the record outlived the clear";
    }
  }
}

// A listing of the services that fails, or names none, proves no service gone: each clear fails
// with its text and keeps the record whole, and the next one takes ours off both services.
TEST_F(NetworkChangeTest, AFailedServiceListingKeepsTheRecordWhole) {
  struct Listing {
    const char* knob;
    std::string error;
  } listings[] = {
      {"networksetup.list-fails",
       "networksetup -listnetworkserviceorder: ** Error: Unable to read the network service "
       "order."},
      {"networksetup.no-services", "failed to get default network interface"},
  };
  for (const auto& clear : clears()) {
    for (const auto& listing : listings) {
      SCOPED_TRACE(std::string(clear.name) + ", " + listing.knob);
      tools_.route_to("en0");
      fs::remove(record());
      set_on_wifi_then_dock();
      const std::string before = read_file(record());
      tools_.knob(listing.knob);

      EXPECT_THAT(clear.run(), HasSubstr(listing.error));
      EXPECT_EQ(read_file(record()), before) << "the failed listing dropped part of the record";
      EXPECT_TRUE(any_proxy_on(kWifi));

      tools_.knob(listing.knob, false);
      clear.run();
      EXPECT_FALSE(any_proxy_on(kWifi)) << "ours outlived the clear after the listing came back";
      EXPECT_FALSE(any_proxy_on(kDock));
      EXPECT_FALSE(fs::exists(record()));
    }
  }
}

TEST_F(NetworkChangeTest, AnotherProgramsProxyOnAServiceWeLeftStays) {
  const int other_port = free_port();
  struct Foreign {
    const char* what;
    std::string host;
    int port;
  } foreign[] = {
      {"another host at our port", "192.0.2.10", socks_},
      {"loopback at another port", "127.0.0.1", other_port},
  };
  for (const auto& clear : clears()) {
    for (const auto& f : foreign) {
      SCOPED_TRACE(std::string(clear.name) + ", " + f.what);
      tools_.route_to("en0");
      fs::remove(record());
      set_on_wifi_then_dock();
      for (const char* kind : {"socks", "secureweb", "web"}) {
        tools_.put_proxy(kind, true, f.host, f.port, kWifi);
      }

      clear.run();
      EXPECT_EQ(tools_.proxy("socks", kWifi),
                (Json{{"enabled", true}, {"server", f.host}, {"port", f.port}}));
      EXPECT_FALSE(any_proxy_on(kDock));
      EXPECT_FALSE(fs::exists(record())) << "the record still names a service that is not ours";
    }
  }
}

// A setting that does not take (the setter answers and changes nothing) leaves ours on: every clear
// reads the proxies back and says so, also when another program's SOCKS proxy sits over ours,
// which the getter alone would report instead. stop_vpn then keeps the core, as for any failed
// clear; the record keeps ours for the next clear, which works once writes take again.
TEST_F(NetworkChangeTest, AClearThatDoesNotTakeSaysOursIsStillOn) {
  const std::string kinds = "SOCKS 代理、安全网页代理(HTTPS)、网页代理(HTTP)";
  const std::string target = fmt::format("127.0.0.1:{}", socks_);
  struct Situation {
    const char* what;
    std::function<void()> after_connect;
    std::string still_on;  // the kinds the clear says are ours still
  } situations[] = {
      {"ours alone", [] {}, kinds + " 仍指向 " + target},
      {"another program's SOCKS over ours",
       [this] { tools_.put_proxy("socks", true, "192.0.2.10", 1080, kWifi); },
       "安全网页代理(HTTPS)、网页代理(HTTP) 仍指向 " + target},
  };
  struct Case {
    const char* clear;
    std::string said;  // how it says the failure, around the host's text
    bool core_runs;
    std::string said_once_taken = "";
    bool connected = true;  // a core of this run; the start-up finds what an earlier run left
  } cases[] = {
      {"clear_proxy", "清除系统代理失败: 设置未生效，{}", true},
      {"stop_vpn", "清除系统代理失败: 设置未生效，{}", true},
      {"exit clean-up",
       "[tervanox_desktop_lib] [error] [exit-cleanup] system proxy: 清除系统代理失败: "
       "设置未生效，{}\n",
       false},
      {"start-up clean-up",
       std::string(kStartupPrefix) + "系统代理残留检查失败: 清除系统代理失败: 设置未生效，{}\n",
       false, std::string(kStartupPrefix) + "已清除残留的系统代理设置\n", false},
  };
  for (const auto& c : cases) {
    for (const auto& situation : situations) {
      SCOPED_TRACE(std::string(c.clear) + ", " + situation.what);
      lay_out_network();
      fs::remove(record());
      if (c.connected) start_core();
      set_proxy_command();
      situation.after_connect();
      tools_.knob("networksetup.ignore-writes");

      EXPECT_EQ(clear_named(c.clear)(), fmt::format(fmt::runtime(c.said), situation.still_on));
      EXPECT_TRUE(ours_on(kWifi));
      EXPECT_EQ(tunnel::read_proxy_record(places_).ports, std::vector<std::uint16_t>{socks_});
      EXPECT_EQ(tunnel::is_xray_running(), c.core_runs);

      tools_.knob("networksetup.ignore-writes", false);
      EXPECT_EQ(clear_named(c.clear)(), c.said_once_taken);
      EXPECT_FALSE(ours_on(kWifi)) << "ours outlived the clear once writes took again";
      EXPECT_FALSE(fs::exists(record()));
      ASSERT_TRUE(tunnel::stop_xray());
    }
  }
}

// Connected, then Wi-Fi goes off: no default route, so no service can be the active one. The
// record names every service ours was set on; once ours is off each of them (cleared, found not
// ours, or gone) nothing of ours is left, so the clear succeeds, stop_vpn goes on to stop the
// core, and the record goes.
TEST_F(NetworkChangeTest, WithoutADefaultRouteTakingOursOffEveryRecordedServiceSucceeds) {
  struct Situation {
    const char* what;
    std::function<void()> after_connect;
    bool foreign_on_wifi = false;
  } situations[] = {
      {"set on Wi-Fi only", [] {}},
      {"set on Wi-Fi, then on the dock",
       [this] {
         tools_.route_to("en7");
         set_proxy_command();
       }},
      {"the dock's service removed since",
       [this] {
         tools_.route_to("en7");
         set_proxy_command();
         Json state = tools_.state("networksetup");
         state["services"].erase(1);
         state["proxies"].erase(kDock);
         tools_.set_state("networksetup", state);
       }},
      {"another program's proxy on Wi-Fi since",
       [this] {
         for (const char* kind : {"socks", "secureweb", "web"}) {
           tools_.put_proxy(kind, true, "192.0.2.10", socks_, kWifi);
         }
       },
       true},
      // Ours is switched off behind it; the other program's proxy stays.
      {"another program's SOCKS over ours on Wi-Fi since",
       [this] { tools_.put_proxy("socks", true, "192.0.2.10", 1080, kWifi); }, true},
  };
  struct Case {
    const char* clear;
    bool core_stops;
  } cases[] = {{"clear_proxy", false}, {"stop_vpn", true}, {"exit clean-up", true}};
  for (const auto& c : cases) {
    for (const auto& situation : situations) {
      SCOPED_TRACE(std::string(c.clear) + ", " + situation.what);
      connect_then_lose_route(situation.after_connect);
      ASSERT_TRUE(fs::exists(record()));

      EXPECT_EQ(clear_named(c.clear)(), "");
      EXPECT_FALSE(ours_on(kWifi)) << "ours outlived the clear";
      EXPECT_FALSE(ours_on(kDock)) << "ours outlived the clear";
      EXPECT_EQ(any_proxy_on(kWifi), situation.foreign_on_wifi);
      EXPECT_FALSE(fs::exists(record())) << "the record outlived a clear that left nothing of ours";
      EXPECT_EQ(tunnel::is_xray_running(), !c.core_stops);
    }
  }
}

// Without a default route the clear succeeds only where ours is really off: on a recorded service
// where the setting did not take, or on a service the record could not name (its write failed
// since ours was set there), it fails and says where; stop_vpn keeps the core.
TEST_F(NetworkChangeTest, WithoutADefaultRouteOursLeftOnAnyServiceKeepsTheClearFailing) {
  const std::string no_route = "清除系统代理失败: failed to get default network interface; ";
  const std::string kinds = "SOCKS 代理、安全网页代理(HTTPS)、网页代理(HTTP)";
  const std::string target = fmt::format("127.0.0.1:{}", socks_);
  struct Situation {
    const char* what;
    std::function<void()> after_connect;
    std::string error;
  } situations[] = {
      {"the setting does not take on Wi-Fi", [this] { tools_.knob("networksetup.ignore-writes"); },
       no_route + "清除系统代理失败（Wi-Fi）: 设置未生效，" + kinds + " 仍指向 " + target},
      {"ours on the dock, which the record does not name",
       [this] {
         const std::string wifi_only = read_file(record());
         tools_.route_to("en7");
         set_proxy_command();
         write_file(record(), wifi_only);
       },
       no_route + "清除系统代理失败（Dock Ethernet）: " + kinds + " 仍指向 " + target},
  };
  struct Case {
    const char* clear;
    bool core_runs;
  } cases[] = {{"clear_proxy", true}, {"stop_vpn", true}, {"exit clean-up", false}};
  for (const auto& c : cases) {
    for (const auto& situation : situations) {
      SCOPED_TRACE(std::string(c.clear) + ", " + situation.what);
      connect_then_lose_route(situation.after_connect);

      const std::string said = clear_named(c.clear)();
      if (c.core_runs) {
        EXPECT_EQ(said, situation.error);
      } else {
        EXPECT_EQ(said, "[tervanox_desktop_lib] [error] [exit-cleanup] system proxy: " +
                            situation.error + "\n");
      }
      EXPECT_TRUE(ours_on(kWifi) || ours_on(kDock));
      EXPECT_TRUE(fs::exists(record()));
      EXPECT_EQ(tunnel::is_xray_running(), c.core_runs);
      ASSERT_TRUE(tunnel::stop_xray());
    }
  }
}

// Without a record of the services ours was set on, a clear that finds no active service cannot
// know that nothing of ours is left: it fails as it always did, stop_vpn leaves the core running,
// and a record of ports keeps them for the next clear.
TEST_F(NetworkChangeTest, WithoutADefaultRouteOrARecordedServiceAndPortTheClearFails) {
  const std::string ports_only = fmt::format(R"({{"ports":[{}],"services":[]}})", socks_);
  struct Record {
    const char* what;
    std::optional<std::string> text;  // nullopt: no record at all
    std::string after;                // the record file's text after the clear ("" when none)
  } records[] = {
      {"no record", std::nullopt, ""},
      {"ports only", ports_only, ports_only},
      // Ours is found only at a recorded port: this record can never name it.
      {"services only", R"({"ports":[],"services":["Wi-Fi"]})", ""},
  };
  const std::string refused = "清除系统代理失败: failed to get default network interface";
  struct Case {
    const char* clear;
    std::string answer;
    bool core_runs;
  } cases[] = {
      {"clear_proxy", refused, true},
      {"stop_vpn", refused, true},
      {"exit clean-up",
       "[tervanox_desktop_lib] [error] [exit-cleanup] system proxy: " + refused + "\n", false},
  };
  for (const auto& c : cases) {
    for (const auto& r : records) {
      SCOPED_TRACE(std::string(c.clear) + ", " + r.what);
      tools_.knob("route.no-default", false);
      lay_out_network();
      start_core();
      set_proxy_command();
      fs::remove(record());
      if (r.text) write_file(record(), *r.text);
      tools_.knob("route.no-default");

      EXPECT_EQ(clear_named(c.clear)(), c.answer);
      EXPECT_TRUE(ours_on(kWifi)) << "nothing could find ours, yet the clear took it off";
      EXPECT_EQ(read_file(record()), r.after);
      EXPECT_EQ(tunnel::is_xray_running(), c.core_runs);
    }
  }
}

// The start-up clean-up counts as ours, on the active service, also the ports of config.json
// (10808 without one), which a run whose record could not be written leaves unrecorded. Without a
// default route it cannot look there: it notes that, takes ours off the recorded services and
// keeps the recorded ports, and the next start with a route finds the rest.
TEST_F(NetworkChangeTest, StartupWithoutADefaultRouteStillNotesTheActiveServiceUnchecked) {
  set_proxy_command();
  for (const char* kind : {"socks", "secureweb", "web"}) {
    tools_.put_proxy(kind, true, "127.0.0.1", 10808, kDock);
  }
  tools_.knob("route.no-default");
  const auto startup = clear_named("start-up clean-up");

  EXPECT_EQ(startup(), std::string(kStartupPrefix) +
                           "系统代理残留检查失败: 读取系统代理状态失败: failed to get default "
                           "network interface\n" +
                           kStartupPrefix + "已清除残留的系统代理设置\n");
  EXPECT_FALSE(any_proxy_on(kWifi));
  EXPECT_TRUE(any_proxy_on(kDock));
  EXPECT_EQ(tunnel::read_proxy_record(places_).ports, std::vector<std::uint16_t>{socks_});
  EXPECT_THAT(tunnel::read_proxy_record(places_).services, IsEmpty());

  tools_.knob("route.no-default", false);
  tools_.route_to("en7");
  EXPECT_EQ(startup(), std::string(kStartupPrefix) + "已清除残留的系统代理设置\n");
  EXPECT_FALSE(any_proxy_on(kDock));
  EXPECT_FALSE(fs::exists(record()));
}

// The start-up clean-up runs in the background so the window need not wait for it, but every
// tunnel command (inline or task) waits for it: otherwise it could kill a core or undo a proxy
// that the command has just set up. The clean-up is held in its first networksetup call until a
// helper lifts the knob; an answer that arrived earlier would have no pfctl call (its last step)
// in the trace before it.
TEST_F(CleanupTest, EveryTunnelCommandWaitsForTheStartupCleanupInTheBackground) {
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"is_vpn_running", Json::object()},
      {"check_port_available", {{"port", free_port()}}},
      {"stop_xray", Json::object()},
      {"is_kill_switch_active", Json::object()},
  };
  for (const auto& c : cases) {
    tools_.clear_trace();
    tools_.knob("networksetup.hold");
    start_stale_residue_cleanup(install_.places(), switch_);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      tools_.knob("networksetup.hold", false);
    });
    auto answer = testing::call_command(c.command, c.args);
    const auto ran = tools_run();
    release.join();
    EXPECT_TRUE(answer) << c.command;
    EXPECT_NE(std::find(ran.begin(), ran.end(), "pfctl"), ran.end())
        << c.command << " answered before the start-up clean-up finished";
  }
}

// A core started as soon as the clean-up lets it is not taken for a leftover; the leftover dies.
TEST_F(CleanupTest, StartupCleanupInTheBackgroundSparesTheCoreStartedAfterIt) {
  const pid_t leftover = spawn_leftover();
  tools_.knob("networksetup.hold");
  start_stale_residue_cleanup(install_.places(), switch_);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tools_.knob("networksetup.hold", false);
  });
  wait_for_stale_residue_cleanup();
  ASSERT_TRUE(tunnel::start_xray(install_.places(), core_config(socks_, free_port(), free_port())));
  release.join();
  int status = 0;
  EXPECT_EQ(::waitpid(leftover, &status, 0), leftover);
  leftovers_.clear();
  EXPECT_TRUE(eventually([&] { return port_accepts(socks_); }));
  EXPECT_TRUE(tunnel::is_xray_running());
}

}  // namespace
}  // namespace quorvane::app
