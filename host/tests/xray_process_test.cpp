/*
 * Tests starting, stopping and watching the core process. start_xray stores the given
 * configuration and runs the core. restart_xray runs it again from the stored file. start_vpn also
 * points the system proxy at it. start_xray_and_wait returns only once a given local port accepts.
 * Which core is running is shared state read through is_xray_running and stop_xray, so
 * CoreProcessTest stops the core in TearDown, and every failed start must leave nothing running.
 * Also covered are killing leftover cores of this installation by matching a regex on the core
 * path, picking the fatal line out of core output, and reading inbound ports and endpoints from a
 * configuration. ScriptCore replaces the core with a shell script that fails on cue.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "support/process.h"
#include "tunnel/vpn.h"
#include "tunnel/xray.h"
#include "tunnel_fixtures.h"

// The process environment, passed on to posix_spawn so the spawned core sees the test's variables.
extern char** environ;

namespace quorvane::tunnel {

// Lets gtest print an endpoint as host:port in failure messages. It must live in the type's
// namespace for gtest to find it.
void PrintTo(const InboundEndpoint& endpoint, std::ostream* out) {
  *out << endpoint.host << ":" << endpoint.port;
}

namespace {

using namespace quorvane::testing_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts the core outside the host's slot, as a run that crashed would have left it.
pid_t spawn_leftover(const fs::path& program, const fs::path& config) {
  // The strings are kept in locals so the argv pointers stay valid during the spawn. argv ends
  // with a null pointer.
  std::string p = program.string(), flag = "-config", c = config.string();
  char* argv[] = {p.data(), flag.data(), c.data(), nullptr};
  pid_t pid = 0;
  // Spawned directly by the test, so the host's start and stop functions do not know about this
  // process.
  EXPECT_EQ(posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, environ), 0) << p;
  return pid;
}

bool alive(pid_t pid) {
  int status = 0;
  // WNOHANG returns 0 while the child runs. An ended child is reaped here and returns its pid, so
  // alive is false.
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// SIGKILL cannot be caught. The wait reaps the child so no zombie stays behind.
void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

Json inbound(const char* tag, const char* protocol, const char* listen, std::uint16_t port) {
  return Json{{"tag", tag}, {"listen", listen}, {"port", port}, {"protocol", protocol}};
}

std::string config_of(const std::vector<Json>& inbounds) {
  // A single "direct" outbound gives the core somewhere to route.
  return Json{{"inbounds", inbounds}, {"outbounds", Json::array({Json{{"tag", "direct"}}})}}.dump();
}

// The line a core that finds its inbound's address taken ends with.
std::string address_in_use(const std::string& address, std::uint16_t port) {
  // Rebuilds the core's full error chain for a taken address, ending in the bind error.
  const std::string at = address + ":" + std::to_string(port);
  return "Failed to start: app/proxyman/inbound: failed to listen TCP on " + std::to_string(port) +
         " > transport/internet: failed to listen on address: " + at +
         " > transport/internet/tcp: failed to listen TCP on " + at + " > listen tcp " + at +
         ": bind: address already in use";
}

class CoreProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(stop_xray()); }

  // The arguments are the SOCKS, HTTP and API ports, in that order.
  std::string config() { return core_config(socks_, http_, api_); }

  // The ways a core is started: alone, again from the stored file, and with the system proxy.
  struct Start {
    const char* name;
    std::function<Status()> run;
  };
  std::vector<Start> starts(const std::string& config) {
    // restart_xray ignores the given config and rereads the stored file. Listing start_xray first
    // means that file holds the same config by the time restart runs, since a start stores its
    // config even when the core then fails.
    return {{"start_xray", [=, this] { return start_xray(install_.places(), config); }},
            {"restart_xray", [this] { return restart_xray(install_.places()); }},
            {"start_vpn", [=, this] { return start_vpn(install_.places(), config, socks_); }}};
  }

  StandinTools tools_;
  CoreInstall install_;
  std::uint16_t socks_ = free_port();
  std::uint16_t http_ = free_port();
  std::uint16_t api_ = free_port();
};

TEST_F(CoreProcessTest, StartWritesTheConfigVerbatimAndRunsTheCore) {
  // Odd spacing and key order must survive byte for byte.
  const std::string text = "  " + config() + "\n\n";
  auto started = start_xray(install_.places(), text);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(read_file(install_.config_dir() / "config.json"), text);
  EXPECT_TRUE(is_xray_running());
  ASSERT_TRUE(eventually([&] { return port_accepts(socks_); })) << "the core never listened";

  ASSERT_TRUE(stop_xray());
  EXPECT_FALSE(is_xray_running());
  EXPECT_FALSE(port_accepts(socks_)) << "the core survived its stop";
  // With the caller not expecting a core, a stopped one reports "stopped".
  EXPECT_EQ(check_xray_health(false), "stopped");
}

TEST_F(CoreProcessTest, StopWithNothingRunningSucceeds) {
  // A second stop with nothing running still succeeds.
  EXPECT_TRUE(stop_xray());
  EXPECT_TRUE(stop_xray());
  EXPECT_FALSE(is_xray_running());
}

TEST_F(CoreProcessTest, StartReplacesTheRunningCore) {
  ASSERT_TRUE(start_xray(install_.places(), config()));
  ASSERT_TRUE(eventually([&] { return port_accepts(socks_); }));
  const std::uint16_t next = free_port();
  // A start while a core runs replaces it. The old SOCKS port stops accepting once the new core
  // listens.
  ASSERT_TRUE(start_xray(install_.places(), core_config(next, free_port(), free_port())));
  ASSERT_TRUE(eventually([&] { return port_accepts(next); }));
  EXPECT_FALSE(port_accepts(socks_)) << "the first core still runs beside the second";
}

TEST_F(CoreProcessTest, RestartWithoutConfigRefusesAndRestartRereadsTheFile) {
  // With no stored file, restart refuses with a message and starts nothing.
  auto refused = restart_xray(install_.places());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "没有配置文件，无法重启");
  EXPECT_FALSE(is_xray_running());

  ASSERT_TRUE(start_xray(install_.places(), config()));
  ASSERT_TRUE(stop_xray());
  auto restarted = restart_xray(install_.places());
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_TRUE(is_xray_running());
  EXPECT_TRUE(eventually([&] { return port_accepts(socks_); }));
}

// A start answers once the core is up: every inbound of its configuration, on loopback and on
// every address, accepts the moment the start returns.
TEST_F(CoreProcessTest, StartAnswersOnceEveryInboundAccepts) {
  const std::uint16_t lan_http = free_port();
  // lan_http listens on the wildcard address and is checked on loopback like the others.
  const std::string lan = config_of({inbound("socks", "socks", "127.0.0.1", socks_),
                                     inbound("http", "http", "127.0.0.1", http_),
                                     inbound("socks-lan", "socks", "0.0.0.0", http_),
                                     inbound("http-lan", "http", "0.0.0.0", lan_http),
                                     inbound("api", "dokodemo-door", "127.0.0.1", api_)});
  for (const auto& start : starts(lan)) {
    ASSERT_TRUE(stop_xray());
    auto started = start.run();
    ASSERT_TRUE(started) << start.name << ": " << started.error();
    // Checked once, with no polling: the start must not return before each port accepts.
    for (const std::uint16_t port : {socks_, http_, lan_http, api_}) {
      EXPECT_TRUE(port_accepts(port)) << start.name << ": answered before port " << port;
    }
    EXPECT_TRUE(is_xray_running()) << start.name;
  }
}

// A core that ends during its start fails that start with its own words, however it was started,
// and leaves nothing running: another program on a LAN port (the core opens its inbounds up to
// the taken one, which may come last, so that every port accepts for a moment) or a core that
// ends at once.
TEST_F(CoreProcessTest, CoreThatEndsDuringItsStartFailsTheStartWithItsOwnWords) {
  // HeldPort keeps a port taken for the whole test. In case 1 the "http" inbound asks for
  // lan_socks on loopback and fails there. In case 2 the pause between inbounds lets SOCKS and API
  // accept before the taken wildcard port fails. In case 3 the core exits immediately.
  HeldPort lan_socks;  // another program, on loopback
  HeldPort lan_http;
  struct Case {
    const char* what;
    std::string config;
    const char* knob;  // set while the case runs
    const char* knob_value;
    std::string error;
  } cases[] = {
      {"LAN ports taken, API inbound not yet open",
       config_of({inbound("socks", "socks", "127.0.0.1", socks_),
                  inbound("http", "http", "127.0.0.1", lan_socks.port()),
                  inbound("socks-lan", "socks", "0.0.0.0", lan_socks.port()),
                  inbound("http-lan", "http", "0.0.0.0", lan_http.port()),
                  inbound("api", "dokodemo-door", "127.0.0.1", api_)}),
       nullptr, nullptr, address_in_use("127.0.0.1", lan_socks.port())},
      {"taken LAN port last, on a busy machine",
       config_of({inbound("socks", "socks", "127.0.0.1", socks_),
                  inbound("api", "dokodemo-door", "127.0.0.1", api_),
                  inbound("http-lan", "http", "0.0.0.0", lan_http.port())}),
       "QUORVANE_XRAY_INBOUND_PAUSE_MS", "40", address_in_use("0.0.0.0", lan_http.port())},
      {"core that ends at once", config(), "QUORVANE_XRAY_EXIT_AT_ONCE", "1",
       "xray stand-in: exiting at once (QUORVANE_XRAY_EXIT_AT_ONCE)"},
  };
  for (const auto& c : cases) {
    ScopedEnv knob;
    // Cases without a knob leave the environment unchanged. ScopedEnv undoes the setting after the
    // case.
    if (c.knob != nullptr) knob.set(c.knob, c.knob_value);
    for (const auto& start : starts(c.config)) {
      auto started = start.run();
      EXPECT_FALSE(started) << c.what << ", " << start.name;
      if (!started) {
        // The error is the fixed prefix followed by the core's own fatal line.
        EXPECT_EQ(started.error(), "启动 xray 失败: " + c.error) << c.what << ", " << start.name;
      }
      EXPECT_FALSE(is_xray_running()) << c.what << ", " << start.name;
      EXPECT_FALSE(port_accepts(socks_)) << c.what << ", " << start.name << ": a core still runs";
    }
  }
  // After every failed start_vpn the SOCKS system proxy is still disabled.
  EXPECT_FALSE(tools_.proxy("socks")["enabled"].get<bool>()) << "the proxy moved to a dead core";
}

TEST_F(CoreProcessTest, CoreThatEndsAfterItsStartIsSeenAsCrashed) {
  ASSERT_TRUE(start_xray(install_.places(), config()));
  // Kills the core behind the host's back. With the caller expecting a core, health says
  // "crashed", and keeps saying it on repeated asks. Without that expectation it says "stopped".
  ASSERT_TRUE(kill_orphan_xray(install_.places()));
  ASSERT_TRUE(eventually([] { return !is_xray_running(); }));
  EXPECT_EQ(check_xray_health(true), "crashed");
  EXPECT_EQ(check_xray_health(true), "crashed") << "the caller still believes it ran";
  EXPECT_EQ(check_xray_health(false), "stopped");
}

TEST_F(CoreProcessTest, EmptyConfigIsWrittenAndTheCoreRefusesIt) {
  const fs::path stored = install_.config_dir() / "config.json";
  // An empty config is still written, as an empty file, and the core's refusal names that file.
  auto started = start_xray(install_.places(), "");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "启动 xray 失败: Failed to start: main: failed to load config files: [" +
                stored.string() + "]");
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_EQ(fs::file_size(stored), 0u);
  EXPECT_FALSE(is_xray_running());
}

TEST_F(CoreProcessTest, PlaceFailures) {
  TempDir empty;
  // A resource folder name with a quote and a newline shows the error's escaping. The path appears
  // quoted, with \" and \n escaped and "/bin/xray" appended.
  Places no_core{[&]() -> Result<fs::path> { return empty.path() / "with \"quote\"\n"; },
                 [&]() -> Result<fs::path> { return empty.path() / "config"; }};
  auto missing = start_xray(no_core, "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "xray-core 不存在: \"" + empty.path().string() + "/with \\\"quote\\\"\\n/bin/xray\"");
  // The configuration is stored before the core is found missing.
  EXPECT_EQ(read_file(empty.path() / "config" / "config.json"), "{}") << "the new config stays";

  // Each lookup error is passed on behind its own prefix, and the core is never started.
  Places no_resources{[]() -> Result<fs::path> { return Error{"no bundle"}; },
                      [&]() -> Result<fs::path> { return empty.path() / "config"; }};
  auto unresolved = start_xray(no_resources, "{}");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "获取资源目录失败: no bundle");

  Places no_config{install_.places().resource_dir,
                   []() -> Result<fs::path> { return Error{"HOME is not set"}; }};
  EXPECT_EQ(start_xray(no_config, "{}").error(), "获取配置目录失败: HOME is not set");

  // A file where the configuration directory should be.
  write_file(empty.path() / "blocked", "");
  // A regular file sits where a parent of the config folder must go, so creating the folder fails.
  Places blocked{install_.places().resource_dir,
                 [&]() -> Result<fs::path> { return empty.path() / "blocked" / "dir"; }};
  EXPECT_THAT(start_xray(blocked, "{}").error(), StartsWith("创建配置目录失败: "));
  EXPECT_FALSE(is_xray_running());
}

// A resource directory whose bin/xray is a shell script: a core that says what it is told and
// ends the way it is told.
class ScriptCore {
 public:
  // Writes the script as bin/xray and makes it executable by its owner. The resource folder is the
  // temporary folder, and configs go to its "config" subfolder.
  explicit ScriptCore(const std::string& body) {
    fs::create_directories(dir_.path() / "bin");
    write_file(dir_.path() / "bin" / "xray", "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir_.path() / "bin" / "xray", fs::perms::owner_all);
    places_ = {[d = dir_.path()]() -> Result<fs::path> { return d; },
               [d = dir_.path()]() -> Result<fs::path> { return d / "config"; }};
  }
  const Places& places() const { return places_; }

 private:
  // Constructed before places_ because it is declared first, so the lambdas capture an existing
  // path.
  TempDir dir_{"quorvane-script-core"};
  Places places_;
};

// A start that must be seen working answers only once the core accepts on the local port; a core
// that ends first gives its own output (or how it ended) as the error, and one that never
// accepts is stopped at the deadline. No core is left running after a failure.
TEST_F(CoreProcessTest, VerifiedStartWaitsForTheInboundOrAnswersWhyTheCoreFailed) {
  // The real core passes: the call returns only after the SOCKS port accepts.
  auto started = start_xray_and_wait(install_.places(), config(), socks_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(port_accepts(socks_)) << "answered before the inbound accepted";

  const fs::path stored = install_.config_dir() / "config.json";
  const std::uint16_t elsewhere = free_port();
  // Exits with status 3 and prints nothing.
  ScriptCore silent("exit 3");
  // The shell kills itself with signal 9.
  ScriptCore killed("kill -9 $$");
  // Prints its reason on standard error, then exits with status 1.
  ScriptCore talkative("echo 'bad outbound: vless' >&2; exit 1");
  // A real core prints its banner and log lines before the line that says why it stops.
  ScriptCore bannered(
      "echo 'Xray 1.8.24 (Xray, Penetrates Everything.)'; echo 'A unified platform for "
      "anti-censorship.'; "
      "echo 'Failed to start: app/proxyman/inbound: failed to listen TCP on 10809 > "
      "listen tcp 127.0.0.1:10809: bind: address already in use'; echo; exit 255");
  // When the core ends early, its fatal line becomes the error. A silent core gives its exit code,
  // and a killed one gives its signal. In the last case the core listens on another port, so the
  // socks_ port never accepts. After 300 ms it is stopped with a timeout message naming the port
  // and the deadline.
  struct Case {
    const char* what;
    const Places* places;
    std::string config;
    std::chrono::milliseconds deadline;
    std::string error;
  } cases[] = {
      {"refused configuration", &install_.places(), "{", kCoreReadyDeadline,
       "启动 xray 失败: Failed to start: main: failed to load config files: [" + stored.string() +
           "]"},
      {"own words on stderr", &talkative.places(), "{}", kCoreReadyDeadline,
       "启动 xray 失败: bad outbound: vless"},
      {"its fatal line after a banner", &bannered.places(), "{}", kCoreReadyDeadline,
       "启动 xray 失败: Failed to start: app/proxyman/inbound: failed to listen TCP on 10809 > "
       "listen tcp 127.0.0.1:10809: bind: address already in use"},
      {"silent exit", &silent.places(), "{}", kCoreReadyDeadline,
       "启动 xray 失败: xray 已退出，退出码 3"},
      {"killed", &killed.places(), "{}", kCoreReadyDeadline, "启动 xray 失败: xray 被信号 9 结束"},
      {"inbound on another port", &install_.places(), core_config(elsewhere, http_, api_),
       std::chrono::milliseconds(300),
       "启动 xray 失败: 本地端口 " + std::to_string(socks_) + " 在 300 毫秒内未接受连接"},
  };
  for (const auto& c : cases) {
    auto failed = start_xray_and_wait(*c.places, c.config, socks_, c.deadline);
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error(), c.error) << c.what;
    EXPECT_FALSE(is_xray_running()) << c.what;
    EXPECT_FALSE(port_accepts(socks_)) << c.what << ": the earlier core still runs";
  }
  // Confirms that the core from the deadline case was actually stopped, not just reported as
  // failed.
  EXPECT_FALSE(port_accepts(elsewhere)) << "the core that never accepted on the port still runs";
}

// Its output still reaches the host's own standard output and error.
TEST_F(CoreProcessTest, CoreOutputIsPassedOnToTheHostsStreams) {
  // The exec keeps the script running after it writes, so the check does not depend on it exiting.
  ScriptCore core("echo 'core to stdout'; echo 'core to stderr' >&2; exec sleep 30");
  TempDir dir;
  const fs::path out = dir.path() / "out", err = dir.path() / "err";
  // Flushing first keeps the test's own buffered output out of the capture files.
  std::fflush(stdout);
  std::fflush(stderr);
  // The original descriptors are saved so the streams can be restored after the capture.
  const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  // The core starts while the redirection is active and inherits these descriptors.
  const bool started = static_cast<bool>(start_xray(core.places(), "{}"));
  // Polled because the script writes after the start returns.
  const bool passed_on = eventually([&] {
    return read_file(out).find("core to stdout") != std::string::npos &&
           read_file(err).find("core to stderr") != std::string::npos;
  });
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  // The streams are restored before asserting, so gtest reports go to the real output.
  for (const int fd : {saved_out, saved_err, out_fd, err_fd}) ::close(fd);
  ASSERT_TRUE(started);
  EXPECT_TRUE(passed_on) << "stdout: " << read_file(out) << "\nstderr: " << read_file(err);
  // An exact match shows the stderr line did not land in the stdout file.
  EXPECT_EQ(read_file(out), "core to stdout\n") << "the streams were mixed up";
}

TEST_F(CoreProcessTest, EnsurePortAvailable) {
  // A port held by the test is reported as taken, and a free port passes.
  HeldPort held;
  auto taken = ensure_port_available(held.port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "端口 " + std::to_string(held.port()) + " 已被占用，请在设置中更换端口");
  EXPECT_TRUE(ensure_port_available(free_port()));

  // While a core runs the port is its to replace, whoever holds it.
  ASSERT_TRUE(start_xray(install_.places(), config()));
  // With a core running, a taken port is accepted, since starting a core replaces the running one.
  EXPECT_TRUE(ensure_port_available(held.port()));
}

TEST(OrphanCore, KillsOnlyCoresOfThisInstallation) {
  // A dot and parentheses in the path: unescaped, "res.(x)" would also match "res.x".
  CoreInstall install("res.(x)");
  // A copy under "res.x" would match an unescaped pattern, because "." matches any character and
  // the parentheses would only group.
  const fs::path dotted = install.root() / "res.x" / "bin" / "xray";
  fs::create_directories(dotted.parent_path());
  fs::copy_file(install.core_path(), dotted);
  // Appending "d" gives a longer path with the same prefix. The pattern's (\s|$) after the path
  // must reject it.
  const fs::path longer = install.core_path().string() + "d";
  fs::copy_file(install.core_path(), longer);
  const fs::path config = install.root() / "idle.json";
  write_file(config, R"({"inbounds":[],"outbounds":[]})");

  const pid_t leftover = spawn_leftover(install.core_path(), config);
  const pid_t other_install = spawn_leftover(dotted, config);
  const pid_t prefix = spawn_leftover(longer, config);
  // Waits until pgrep sees the leftover core, so the kill does not race the spawn.
  ASSERT_TRUE(eventually([&] {
    auto found = support::run_process("pgrep", {"-f", orphan_pattern(install.core_path())});
    return found && !found->std_out.empty();
  }));

  auto killed = kill_orphan_xray(install.places());
  ASSERT_TRUE(killed) << killed.error();
  // Exactly one process is killed: the core at this installation's path.
  EXPECT_EQ(*killed, 1u);
  EXPECT_TRUE(eventually([&] { return !alive(leftover); }));
  EXPECT_TRUE(alive(other_install)) << "a core of another path was killed";
  EXPECT_TRUE(alive(prefix)) << "a longer path with the same prefix was killed";

  // A second call finds nothing and reports zero.
  auto again = kill_orphan_xray(install.places());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);

  // The other cores belong to the test and are ended here. The leftover, already killed, is only
  // reaped.
  end(other_install);
  end(prefix);
  ::waitpid(leftover, nullptr, 0);
}

TEST(OrphanCore, FailuresOfThePathAndTools) {
  CoreInstall install;
  // A missing core binary is reported before any process search.
  Places missing{[&]() -> Result<fs::path> { return install.root() / "gone"; },
                 install.places().config_dir};
  EXPECT_THAT(kill_orphan_xray(missing).error(), StartsWith("xray-core 不存在: "));

  // With PATH pointing nowhere, pgrep cannot be run, and the error carries the OS error text.
  ScopedEnv no_tools("PATH", "/nonexistent");
  auto no_pgrep = kill_orphan_xray(install.places());
  ASSERT_FALSE(no_pgrep);
  EXPECT_EQ(no_pgrep.error(), "执行 pgrep 失败: No such file or directory (os error 2)");
}

TEST(CoreErrorLine, IsTheLineThatSaysWhyTheCoreStopped) {
  // Blank output gives an empty line. Otherwise lines are trimmed of spaces and "\r", and the last
  // non-blank one is taken, so "last words" wins over the earlier warning. A "Failed to start"
  // line is preferred even when log lines follow it, as the last case shows.
  const struct {
    const char* output;
    const char* line;
  } cases[] = {
      {"", ""},
      {"  \n\n", ""},
      {"bad outbound: vless", "bad outbound: vless"},
      {"2026/12/15 [Warning] core: Xray started\n  last words  \r\n\n", "last words"},
      {"Xray 1.8.24\nFailed to start: main: failed to load config files\n2026/12/15 [Info] "
       "exiting\n",
       "Failed to start: main: failed to load config files"},
  };
  for (const auto& c : cases) EXPECT_EQ(core_error_line(c.output), c.line) << c.output;
}

TEST(OrphanPattern, EscapesEveryRegexCharacter) {
  // Every regex special character, the slash included, gets a backslash, and other characters pass
  // unchanged. orphan_pattern anchors the escaped path at the start and requires whitespace or the
  // end right after it.
  EXPECT_EQ(escape_for_regex(R"(\^$.|?*+()[]{}/)"), R"(\\\^\$\.\|\?\*\+\(\)\[\]\{\}\/)");
  EXPECT_EQ(escape_for_regex("plain -_~:,x"), "plain -_~:,x");
  EXPECT_EQ(orphan_pattern("/Apps/Q.app/bin/xray"), R"(^\/Apps\/Q\.app\/bin\/xray(\s|$))");
}

TEST(LocalInboundPorts, ReadsTheLocalInboundsInOrder) {
  struct Case {
    const char* config;
    std::vector<std::uint16_t> ports;
  } cases[] = {
      {R"({"inbounds":[{"listen":"0.0.0.0","port":10808},{"listen":"192.168.1.5","port":10809}]})",
       {10808}},
      {R"({"inbounds":[{"port":1},{"listen":"::","port":2},{"listen":"::1","port":3},
          {"listen":"127.0.0.1","port":4},{"listen":"localhost","port":5},{"listen":7,"port":6}]})",
       {1, 2, 3, 4, 5, 6}},
      {R"({"inbounds":[{"listen":"LOCALHOST","port":1},{"listen":" 127.0.0.1","port":2}]})", {}},
      {R"({"inbounds":[{"port":"10808"},{"port":-1},{"port":10808.5},{"port":65536},{},
          {"port":65535},{"port":0},{"port":65535}]})",
       {65535, 0, 65535}},
      {R"({"inbounds":{"port":10808}})", {}},
      {R"({"outbounds":[]})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_inbound_ports_of(c.config), c.ports) << c.config;
  }
}

// What a start looks for: each inbound on an IP address with a fixed port, wildcards reached on
// loopback, each address once; anything else means the ports cannot tell the whole story.
TEST(InboundEndpoints, ReadsWhereEachInboundAccepts) {
  using E = InboundEndpoint;
  struct Case {
    const char* config;
    std::vector<E> endpoints;
    bool every_inbound;
    bool json;
  } cases[] = {
      {R"({"inbounds":[{"listen":"127.0.0.1","port":1},{"listen":"127.0.0.1","port":2},
          {"listen":"0.0.0.0","port":2},{"listen":"0.0.0.0","port":3},{"port":4}]})",
       {E{"127.0.0.1", 1}, E{"127.0.0.1", 2}, E{"127.0.0.1", 3}, E{"127.0.0.1", 4}},
       true,
       true},
      {R"({"inbounds":[{"listen":"::","port":1},{"listen":"0:0::0","port":2},
          {"listen":"::1","port":3},{"listen":"192.168.1.5","port":4}]})",
       {E{"::1", 1}, E{"::1", 2}, E{"::1", 3}, E{"192.168.1.5", 4}},
       true,
       true},
      {R"({"inbounds":[{"listen":"127.0.0.1","port":1},{"listen":"/run/xray.sock","port":2}]})",
       {E{"127.0.0.1", 1}},
       false,
       true},
      {R"({"inbounds":[{"listen":"localhost","port":1}]})", {}, false, true},
      {R"({"inbounds":[{"listen":" 127.0.0.1","port":1}]})", {}, false, true},
      {R"({"inbounds":[{"listen":7,"port":1}]})", {}, false, true},
      {R"({"inbounds":[{"port":0}]})", {}, false, true},
      {R"({"inbounds":[{"port":"1000-1010"}]})", {}, false, true},
      {R"({"inbounds":[{"port":65536}]})", {}, false, true},
      {R"({"inbounds":[7]})", {}, false, true},
      {R"({"inbounds":{"port":1}})", {}, false, true},
      {R"({"inbounds":[]})", {}, true, true},
      {R"({"outbounds":[]})", {}, true, true},
      {"not json", {}, false, false},
      {"[]", {}, false, false},
      {"", {}, false, false},
  };
  for (const auto& c : cases) {
    const ConfigInbounds found = inbound_endpoints_of(c.config);
    EXPECT_EQ(found.endpoints, c.endpoints) << c.config;
    EXPECT_EQ(found.every_inbound, c.every_inbound) << c.config;
    EXPECT_EQ(found.json, c.json) << c.config;
  }
}

TEST(LocalInboundPorts, ReadsTheStoredFileWithoutCreatingTheDirectory) {
  CoreInstall install;
  // Reading with no stored file gives an empty list and must leave the folder uncreated.
  EXPECT_TRUE(local_inbound_ports(install.places()).empty());
  EXPECT_FALSE(fs::exists(install.config_dir())) << "reading must not create the directory";
  fs::create_directories(install.config_dir());
  write_file(install.config_dir() / "config.json", core_config(1080, 1081, 10085));
  // The three ports passed to core_config all come back, in order, as local inbounds.
  EXPECT_EQ(local_inbound_ports(install.places()), (std::vector<std::uint16_t>{1080, 1081, 10085}));
}

}  // namespace
}  // namespace quorvane::tunnel
