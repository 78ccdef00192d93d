#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "app/commands.h"
#include "support/log.h"
#include "tunnel/proxy.h"
#include "tunnel/proxy_record.h"
#include "tunnel/vpn.h"
#include "tunnel/xray.h"
#include "tunnel_fixtures.h"

namespace quorvane::tunnel {
namespace {

using namespace quorvane::testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs a named command through the application's table and blocks on a promise until the command's
// callback delivers its outcome. A command that never calls back would hang the test.
shell::CommandOutcome dispatch(const std::string& name, Json args = Json::object()) {
  std::promise<shell::CommandOutcome> answer;
  shell::Invocation inv{
      name, std::move(args), {}, [&](shell::CommandOutcome o) { answer.set_value(std::move(o)); }};
  // Fails when the name is not in the table; the test still waits on the future afterwards.
  EXPECT_TRUE(app::command_table().dispatch(inv)) << name;
  return answer.get_future().get();
}

class SystemProxyTest : public ::testing::Test {
 protected:
  StandinTools tools_;
  // The commands keep their proxy record in the application's configuration directory.
  TempDir config_home_;
  // Initialised after config_home_ because of declaration order, so the directory already exists
  // when the variable is set.
  ScopedEnv xdg_config_{"XDG_CONFIG_HOME", config_home_.path().string()};
};

TEST_F(SystemProxyTest, SetPointsAllThreeProxiesAndReadsBack) {
  LogCapture log(log::module("proxy"));
  // One set must write the same server and port to all three proxies.
  auto set = set_system_proxy("127.0.0.1", 10808);
  ASSERT_TRUE(set) << set.error();
  for (const char* kind : {"socks", "secureweb", "web"}) {
    EXPECT_EQ(tools_.proxy(kind),
              (Json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", 10808}}))
        << kind;
  }
  // The bypass list is the three hosts shown, in this order, on the Wi-Fi service.
  EXPECT_EQ(tools_.state("networksetup")["proxies"]["Wi-Fi"]["bypass"],
            (Json{"127.0.0.1", "localhost", "*.local"}));
  // Exactly one log line per set, showing the target as it was applied.
  EXPECT_THAT(log.lines(), ElementsAre("[tervanox_desktop_lib::proxy] [info] [system-proxy] "
                                       "enabled=true target=127.0.0.1:10808"));
  // The other services are left alone.
  EXPECT_FALSE(tools_.state("networksetup")["proxies"].contains("Thunderbolt Bridge"));
}

TEST_F(SystemProxyTest, ReadBackThatDiffersIsRefused) {
  LogCapture log(log::module("proxy"));
  // With this knob the read-back differs from what was written, as the logged "LOCALHOST" shows;
  // the set is refused even though the write went through.
  tools_.knob("networksetup.upper-host");
  auto upper = set_system_proxy("localhost", 10808);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), "系统代理设置未生效");
  EXPECT_EQ(tools_.proxy("socks")["server"], "localhost") << "the setting itself was applied";
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("enabled=true target=LOCALHOST:10808")));
  tools_.knob("networksetup.upper-host", false);

  // A write that leaves the state unchanged is refused with the same text as a mismatched
  // read-back.
  tools_.knob("networksetup.ignore-writes");
  EXPECT_EQ(set_system_proxy("127.0.0.1", 10900).error(), "系统代理设置未生效");
}

TEST_F(SystemProxyTest, ClearThenInfo) {
  ASSERT_TRUE(set_system_proxy("127.0.0.1", 1080));
  auto cleared = dispatch("clear_proxy");
  ASSERT_TRUE(cleared) << cleared.error();
  // clear_proxy answers with JSON null on success.
  EXPECT_EQ(*cleared, Json(nullptr));
  auto info = dispatch("get_system_proxy_info");
  ASSERT_TRUE(info) << info.error();
  // Comparing the dumped text pins the field names and their order, not only their values.
  EXPECT_EQ(info->dump(), R"({"enable":false,"host":"127.0.0.1","port":10808})");
  EXPECT_EQ(*dispatch("is_system_proxy_enabled"), Json(false));
  // Clearing also empties the bypass list.
  EXPECT_EQ(tools_.state("networksetup")["proxies"]["Wi-Fi"]["bypass"], Json::array());
}

// The watchdog's read runs on the event-loop thread every 15 s; what it does not answer it should
// not ask the system for.
TEST_F(SystemProxyTest, InfoRunsOnlyTheToolsItsAnswerNeeds) {
  ASSERT_TRUE(set_system_proxy("127.0.0.1", 1080));
  for (const char* command : {"get_system_proxy_info", "is_system_proxy_enabled"}) {
    tools_.clear_trace();
    ASSERT_TRUE(dispatch(command)) << command;
    // Both commands run exactly these three tools in this order, with no bypass-list read.
    EXPECT_THAT(tools_.trace(),
                ElementsAre(ElementsAre("route", "-n", "get", "default"),
                            ElementsAre("networksetup", "-listnetworkserviceorder"),
                            ElementsAre("networksetup", "-getsocksfirewallproxy", "Wi-Fi")))
        << command;
  }
  tools_.clear_trace();
  ASSERT_TRUE(read_system_proxy());
  // read_system_proxy ends with a bypass-list read, unlike the two commands above.
  EXPECT_THAT(tools_.trace().back(), ElementsAre("networksetup", "-getproxybypassdomains", "Wi-Fi"))
      << "the full getter still reads the bypass list";
}

TEST_F(SystemProxyTest, GetterPrefersSocksThenSecureWebThenWeb) {
  struct Case {
    bool socks, secure, web;
    std::string host;
    int port;
    bool enable;
  } cases[] = {
      {true, true, true, "s.example", 1, true},
      {false, true, true, "h.example", 2, true},
      {false, false, true, "w.example", 3, true},
      {false, false, false, "s.example", 1, false},
  };
  for (const auto& c : cases) {
    tools_.put_proxy("socks", c.socks, "s.example", 1);
    tools_.put_proxy("secureweb", c.secure, "h.example", 2);
    tools_.put_proxy("web", c.web, "w.example", 3);
    auto info = get_system_proxy_info();
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->enable, c.enable);
    EXPECT_EQ(info->host, c.host);
    EXPECT_EQ(info->port, c.port);
  }
}

TEST_F(SystemProxyTest, PlatformFailureTexts) {
  tools_.knob("networksetup.garbled");
  // Getter failures carry the read-failure prefix before the tool's own text.
  EXPECT_EQ(get_system_proxy_info().error(), "读取系统代理状态失败: failed to parse string");
  EXPECT_EQ(is_system_proxy_enabled().error(), "读取系统代理状态失败: failed to parse string");
  // A set whose read-back fails reports the getter's bare text, without the setter's prefix.
  EXPECT_EQ(set_system_proxy("127.0.0.1", 10808).error(), "failed to parse string")
      << "a failed read-back passes the getter's text unchanged";
  tools_.knob("networksetup.garbled", false);

  tools_.knob("route.no-default");
  EXPECT_EQ(set_system_proxy("127.0.0.1", 10808).error(),
            "设置系统代理失败: failed to get default network interface");
  EXPECT_EQ(disable_system_proxy({10808}).error(),
            "清除系统代理失败: failed to get default network interface");
  tools_.knob("route.no-default", false);

  tools_.knob("networksetup.no-services");
  // An empty service list gives the same text as a missing default route.
  EXPECT_EQ(get_system_proxy_info().error(),
            "读取系统代理状态失败: failed to get default network interface");
  tools_.knob("networksetup.no-services", false);

  // `route` found, `networksetup` not.
  TempDir bin;
  fs::create_symlink(standin_dir() / "route", bin.path() / "route");
  ScopedEnv path("PATH", bin.path().string());
  EXPECT_EQ(disable_system_proxy({10808}).error(),
            "清除系统代理失败: No such file or directory (os error 2)");
}

// A target that cannot be a proxy server is refused before anything is written.
TEST_F(SystemProxyTest, RefusesTargetsThatNameNoServer) {
  const std::string refused_host = "系统代理地址无效（只接受 IP 地址或主机名）: ";
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {"", 10808, refused_host + "\"\""},
      {"/etc/passwd", 10808, refused_host + "\"/etc/passwd\""},
      {std::string("127.0.0.1\0evil", 14), 10808, refused_host + "\"127.0.0.1\\0evil\""},
      {"127.0.0.1 ", 10808, refused_host + "\"127.0.0.1 \""},
      {"127.0.0.1\n", 10808, refused_host + "\"127.0.0.1\\n\""},
      {"[::1", 10808, refused_host + "\"[::1\""},
      {"proxy.example:8080", 10808, refused_host + "\"proxy.example:8080\""},
      {"1.2.3", 10808, refused_host + "\"1.2.3\""},
      {"127.0.0.1", 0, "端口 0 无效，请在设置中更换端口"},
  };
  for (const auto& c : cases) {
    auto set = set_system_proxy(c.host, c.port);
    ASSERT_FALSE(set) << c.error;
    EXPECT_EQ(set.error(), c.error);
    // The set_proxy command must refuse with exactly the same text as the function.
    auto command = dispatch("set_proxy", Json{{"host", c.host}, {"port", c.port}});
    ASSERT_FALSE(command) << c.error;
    EXPECT_EQ(command.error(), c.error);
  }
  // No case ran any tool, so refusal happens before anything is read or written.
  EXPECT_TRUE(tools_.trace().empty()) << "networksetup ran for a refused target";

  for (const char* host : {"localhost", "::1", "[::1]", "proxy.example", "203.0.113.7"}) {
    auto set = set_system_proxy(host, 1080);
    ASSERT_TRUE(set) << host << ": " << set.error();
    // Accepted hosts are written as given, brackets included for "[::1]".
    EXPECT_EQ(tools_.proxy("socks")["server"], host);
  }
}

TEST_F(SystemProxyTest, ClearIfOurs) {
  struct Case {
    bool enabled;
    std::string host;
    int port;
    std::vector<std::uint16_t> ports;
    bool cleared;
  } cases[] = {
      {true, " LocalHost ", 10808, {10808}, true}, {true, "127.0.0.1", 10808, {10808}, true},
      {true, "::1", 1080, {10808, 1080}, true},    {true, "[::1]", 10808, {10808}, true},
      {true, "127.0.0.2", 10808, {10808}, false},  {true, "localhost.", 10808, {10808}, false},
      {true, "127.0.0.1", 10809, {10808}, false},  {false, "127.0.0.1", 10808, {10808}, false},
      {true, "127.0.0.1", 10808, {}, false},
  };
  for (const auto& c : cases) {
    tools_.put_proxy("socks", c.enabled, c.host, c.port);
    tools_.clear_trace();
    auto cleared = clear_system_proxy_if_ours(c.ports);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(*cleared, c.cleared) << "\"" << c.host << "\":" << c.port;
    bool wrote = false;
    // A write is any tool run whose first argument starts with "-set"; one must happen exactly
    // when the proxy is judged ours.
    for (const auto& argv : tools_.trace()) wrote |= argv.size() > 1 && argv[1].starts_with("-set");
    EXPECT_EQ(wrote, c.cleared) << "\"" << c.host << "\":" << c.port;
    EXPECT_EQ(tools_.proxy("socks")["enabled"].get<bool>(), c.enabled && !c.cleared);
  }
  tools_.knob("networksetup.garbled");
  // A clear-if-ours that cannot read the proxy fails instead of guessing.
  EXPECT_EQ(clear_system_proxy_if_ours({10808}).error(),
            "读取系统代理状态失败: failed to parse string");
}

// The record of the ports this host pointed the proxy at, kept until the proxy is cleared.
class ProxyRecordTest : public SystemProxyTest {
 protected:
  // The record sits in the config directory that places_ resolves, under dir_.
  fs::path record_file() const { return dir_.path() / "config" / "proxy_state.json"; }
  std::vector<std::uint16_t> recorded() const { return read_proxy_record(places_).ports; }
  std::vector<std::string> services() const { return read_proxy_record(places_).services; }

  TempDir dir_;
  // The first resolver always fails and the second returns dir_/config; only the second is
  // expected to be needed here.
  Places places_{[]() -> Result<fs::path> { return Error{"no resources needed"}; },
                 [d = dir_.path()]() -> Result<fs::path> { return d / "config"; }};
};

using Ports = std::vector<std::uint16_t>;

TEST_F(ProxyRecordTest, NamesEveryPortTheProxyMayPointAtUntilItIsCleared) {
  EXPECT_FALSE(set_own_system_proxy(places_, "/etc/passwd", 20001));
  // A refused target leaves no record file at all.
  EXPECT_FALSE(fs::exists(record_file())) << "a refused target was recorded";

  ASSERT_TRUE(set_own_system_proxy(places_, "127.0.0.1", 20001));
  EXPECT_EQ(recorded(), Ports{20001});
  ASSERT_TRUE(set_own_system_proxy(places_, "127.0.0.1", 20002));
  // After a successful move the record holds only the new port.
  EXPECT_EQ(recorded(), Ports{20002}) << "the proxy left 20001";

  // A move that failed may have changed part of the setting, or none of it.
  tools_.knob("networksetup.ignore-writes");
  EXPECT_FALSE(set_own_system_proxy(places_, "127.0.0.1", 20003));
  // A failed move keeps both ports, since the proxy may point at either.
  EXPECT_EQ(recorded(), (Ports{20002, 20003}));
  tools_.knob("networksetup.ignore-writes", false);

  tools_.knob("networksetup.no-services");
  EXPECT_FALSE(clear_own_system_proxy(places_));
  // A clear that failed keeps every recorded port.
  EXPECT_EQ(recorded(), (Ports{20002, 20003})) << "the proxy could not be cleared: still ours";
  tools_.knob("networksetup.no-services", false);

  ASSERT_TRUE(clear_own_system_proxy(places_));
  EXPECT_FALSE(fs::exists(record_file()));
  // Success removes the file and leaves its directory empty, so no temporary write file remains.
  EXPECT_TRUE(fs::is_empty(record_file().parent_path())) << "a temporary file was left behind";
}

// The setter cannot tell whether a write took: a clear is done only once the proxies read back
// without ours. Each proxy counts on its own, so another program's SOCKS proxy does not hide ours.
TEST_F(ProxyRecordTest, AClearIsDoneOnlyWhenNoProxyReadsBackOurs) {
  const std::uint16_t port = 20001;
  const std::string ours = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* what;
    std::function<void()> after_set;
    const char* knob;
    std::string error;  // "" when the clear succeeds
  } cases[] = {
      {"the write takes", [] {}, nullptr, ""},
      {"the write does not take", [] {}, "networksetup.ignore-writes",
       "清除系统代理失败: 设置未生效，SOCKS 代理、安全网页代理(HTTPS)、网页代理(HTTP) 仍指向 " +
           ours},
      {"another program's SOCKS over ours, and the write does not take",
       [this] { tools_.put_proxy("socks", true, "192.0.2.10", 1080); },
       "networksetup.ignore-writes",
       "清除系统代理失败: 设置未生效，安全网页代理(HTTPS)、网页代理(HTTP) 仍指向 " + ours},
      {"ours on the web proxy alone, as [::1]",
       [this] {
         tools_.put_proxy("socks", false, "127.0.0.1", port);
         tools_.put_proxy("secureweb", false, "127.0.0.1", port);
         tools_.put_proxy("web", true, "::1", port);
       },
       "networksetup.ignore-writes",
       "清除系统代理失败: 设置未生效，网页代理(HTTP) 仍指向 [::1]:" + std::to_string(port)},
      {"another program's proxies only, and the write does not take",
       [this] {
         for (const char* kind : {"socks", "secureweb", "web"}) {
           tools_.put_proxy(kind, true, "127.0.0.1", 7890);
         }
       },
       "networksetup.ignore-writes", ""},
      {"a read back that cannot be parsed", [] {}, "networksetup.garbled",
       "清除系统代理失败: failed to parse string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(set_own_system_proxy(places_, "127.0.0.1", port));
    c.after_set();
    if (c.knob) tools_.knob(c.knob);

    auto cleared = clear_own_system_proxy(places_);
    // Compares the error text, or "" on success, in one assertion.
    EXPECT_EQ(cleared ? std::string() : cleared.error(), c.error);
    EXPECT_EQ(recorded(), c.error.empty() ? Ports{} : Ports{port})
        << "the record must outlive a clear that left ours on";

    if (c.knob) tools_.knob(c.knob, false);
    // With the knob off, a second clear must finish the job, disable all three proxies and remove
    // the record.
    auto again = clear_own_system_proxy(places_);
    EXPECT_TRUE(again) << again.error();
    for (const char* kind : {"socks", "secureweb", "web"}) {
      EXPECT_FALSE(tools_.proxy(kind)["enabled"].get<bool>()) << kind;
    }
    EXPECT_FALSE(fs::exists(record_file()));
  }
}

TEST_F(ProxyRecordTest, UnreadableRecordsNameNothing) {
  struct Case {
    std::string text;
    Ports ports;
    std::vector<std::string> services;
  } cases[] = {
      {"", {}, {}},
      {"{", {}, {}},
      {R"({"ports":"1080"})", {}, {}},
      {R"([1080])", {}, {}},
      {R"({"ports":[70000,-1,"80",1.5,1080]})", {1080}, {}},
      {R"({"ports":[1080],"services":"Wi-Fi"})", {1080}, {}},
      {R"({"ports":[1080],"services":["Wi-Fi",3,"",null,"Wi-Fi","Dock Ethernet"]})",
       {1080},
       {"Wi-Fi", "Dock Ethernet"}},
  };
  for (const auto& c : cases) {
    // Each case overwrites the record, so no earlier case leaks into the next.
    write_file(record_file(), c.text);
    EXPECT_EQ(recorded(), c.ports) << c.text;
    EXPECT_EQ(services(), c.services) << c.text;
  }
}

// The proxy follows the default route from Wi-Fi to a dock's wired service. The record names both
// services, and keeps every port while another service may still hold an earlier one.
class NetworkChangeRecordTest : public ProxyRecordTest {
 protected:
  void SetUp() override {
    // Two services with Wi-Fi's device holding the default route; route_to later moves the route
    // to the dock's en7.
    tools_.network(Json::array({Json{{"name", "Wi-Fi"}, {"device", "en0"}},
                                Json{{"name", "Dock Ethernet"}, {"device", "en7"}}}),
                   "en0");
  }
  bool on(const std::string& service) const {
    // Whether the SOCKS proxy on the named service is enabled.
    return tools_.proxy("socks", service)["enabled"].get<bool>();
  }
};

TEST_F(NetworkChangeRecordTest, NamesEachServiceTheProxyWasSetOn) {
  ASSERT_TRUE(set_own_system_proxy(places_, "127.0.0.1", 20001));
  EXPECT_EQ(services(), std::vector<std::string>{"Wi-Fi"});
  tools_.route_to("en7");
  ASSERT_TRUE(set_own_system_proxy(places_, "127.0.0.1", 20001));
  // Setting on the newly active service adds it to the record without forgetting Wi-Fi.
  EXPECT_EQ(services(), (std::vector<std::string>{"Wi-Fi", "Dock Ethernet"}));
  ASSERT_TRUE(set_own_system_proxy(places_, "127.0.0.1", 20002));
  // Moving to 20002 on the dock keeps 20001, because Wi-Fi still points at it.
  EXPECT_EQ(recorded(), (Ports{20001, 20002})) << "Wi-Fi still points at 20001";

  tools_.knob("route.no-default");
  EXPECT_EQ(set_own_system_proxy(places_, "127.0.0.1", 20003).error(),
            "设置系统代理失败: failed to get default network interface");
  // A set that found no default service records no new port.
  EXPECT_EQ(recorded(), (Ports{20001, 20002})) << "a set that found no service recorded a port";
}

// A clear that could not take ours off a service keeps that service for the next clear; one that
// no longer exists has nothing left to clear.
TEST_F(NetworkChangeRecordTest, AFailedClearKeepsWhatItCouldNotClear) {
  ASSERT_TRUE(set_own_system_proxy(places_, "127.0.0.1", 20001));
  tools_.route_to("en7");
  ASSERT_TRUE(set_own_system_proxy(places_, "127.0.0.1", 20001));

  tools_.knob("networksetup.garbled");  // the getters fail; the setters still work
  auto refused = clear_own_system_proxy(places_);
  ASSERT_FALSE(refused);
  // The first part concerns the clear of the active dock service, and the second is Wi-Fi's failed
  // read-back.
  EXPECT_EQ(refused.error(),
            "清除系统代理失败: failed to parse string; "
            "读取系统代理状态失败（Wi-Fi）: failed to parse string");
  EXPECT_FALSE(on("Dock Ethernet")) << "the active service is cleared unconditionally";
  // Wi-Fi is left on, since its read-back failed.
  EXPECT_TRUE(on("Wi-Fi"));
  // The dock's clear could not be read back either: it stays on the record.
  EXPECT_EQ(services(), (std::vector<std::string>{"Dock Ethernet", "Wi-Fi"}));
  EXPECT_EQ(recorded(), Ports{20001});

  // No default route either: the recorded services are still tried, the active one cannot be found.
  tools_.knob("route.no-default");
  // Without a default route, each recorded service is still read, and each failure is appended in
  // record order.
  EXPECT_EQ(clear_own_system_proxy(places_).error(),
            "清除系统代理失败: failed to get default network interface; "
            "读取系统代理状态失败（Dock Ethernet）: failed to parse string; "
            "读取系统代理状态失败（Wi-Fi）: failed to parse string");
  EXPECT_EQ(services(), (std::vector<std::string>{"Dock Ethernet", "Wi-Fi"}));

  // Once the proxies read back, ours is found off the dock and taken off Wi-Fi: nothing of ours is
  // left, default route or not.
  tools_.knob("networksetup.garbled", false);
  auto without_route = clear_own_system_proxy(places_);
  EXPECT_TRUE(without_route) << without_route.error();
  // Readable again, the clear finds the dock free of ours and takes ours off Wi-Fi without needing
  // the default route.
  EXPECT_FALSE(on("Wi-Fi"));
  EXPECT_FALSE(fs::exists(record_file()));

  tools_.knob("route.no-default", false);
  // A clear with no record left still succeeds.
  ASSERT_TRUE(clear_own_system_proxy(places_));
  EXPECT_FALSE(fs::exists(record_file()));

  // The dock's service was removed after the proxy was set on it.
  tools_.route_to("en7");
  ASSERT_TRUE(set_own_system_proxy(places_, "127.0.0.1", 20001));
  tools_.network(Json::array({Json{{"name", "Wi-Fi"}, {"device", "en0"}}}), "en0");
  auto cleared = clear_own_system_proxy(places_);
  // A recorded service that no longer exists does not make the clear fail.
  EXPECT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(fs::exists(record_file()));
}

class VpnTest : public SystemProxyTest {
 protected:
  // Every test must leave no core running, or the next one's start could collide.
  void TearDown() override { ASSERT_TRUE(stop_xray()); }
  CoreInstall install_;
  std::uint16_t socks_ = free_port();
  // Declared after socks_, so the configuration is built with the port already chosen.
  std::string config_ = core_config(socks_, free_port(), free_port());
};

TEST_F(VpnTest, StartSetsTheProxyAtTheLocalPort) {
  auto started = start_vpn(install_.places(), config_, socks_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(is_xray_running());
  EXPECT_EQ(tools_.proxy("socks"),
            (Json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", socks_}}));

  auto stopped = stop_vpn(install_.places());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(is_xray_running());
  EXPECT_FALSE(tools_.proxy("socks")["enabled"].get<bool>());
  // A second stop with nothing to clear and no core still succeeds.
  EXPECT_TRUE(stop_vpn(install_.places())) << "proxy cleared and no core: success";
}

// The proxy moves only to a core that runs and accepts on the local port.
TEST_F(VpnTest, StartThatTheCoreRefusesLeavesTheProxyAlone) {
  ASSERT_TRUE(start_vpn(install_.places(), config_, socks_));
  const Json before = tools_.proxy("socks");
  const std::uint16_t next = free_port();
  struct Case {
    std::string config;
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {"{", next,
       "启动 xray 失败: Failed to start: main: failed to load config files: [" +
           (install_.config_dir() / "config.json").string() + "]"},
      {core_config(next, free_port(), free_port()), 0, "端口 0 无效，请在设置中更换端口"},
  };
  for (const auto& c : cases) {
    tools_.clear_trace();
    auto started = start_vpn(install_.places(), c.config, c.port);
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error(), c.error);
    // No networksetup run appears for either refused start.
    for (const auto& argv : tools_.trace()) EXPECT_NE(argv[0], "networksetup") << c.error;
    EXPECT_EQ(tools_.proxy("socks"), before);
  }
  // Even the core started before the loop is gone once a start is refused.
  EXPECT_FALSE(is_xray_running()) << "a core outlived the refused start";
}

TEST_F(VpnTest, StartWhoseProxyStepFailsKeepsTheCore) {
  tools_.knob("networksetup.ignore-writes");
  // The proxy step failed, yet the core stays up.
  EXPECT_EQ(start_vpn(install_.places(), config_, socks_).error(), "系统代理设置未生效");
  EXPECT_TRUE(is_xray_running());
}

TEST_F(VpnTest, StartOnATakenPortTouchesNothing) {
  HeldPort held;
  // The busy port is refused before the core starts, the config is written or any tool runs.
  EXPECT_EQ(start_vpn(install_.places(), config_, held.port()).error(),
            "端口 " + std::to_string(held.port()) + " 已被占用，请在设置中更换端口");
  EXPECT_FALSE(is_xray_running());
  EXPECT_FALSE(fs::exists(install_.config_dir() / "config.json"));
  EXPECT_TRUE(tools_.trace().empty()) << "the proxy was touched";
}

TEST_F(VpnTest, StopWhenTheSetterFailsKeepsTheCoreRunning) {
  // The core is started without a proxy, so stop_vpn's failure comes from clearing the proxy.
  ASSERT_TRUE(start_xray(install_.places(), config_));
  tools_.knob("networksetup.no-services");
  auto answer = dispatch("stop_vpn");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "清除系统代理失败: failed to get default network interface");
  // A stop whose proxy clear failed leaves the core running.
  EXPECT_TRUE(is_xray_running());
}

}  // namespace
}  // namespace quorvane::tunnel
