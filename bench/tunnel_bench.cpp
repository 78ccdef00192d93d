// Connect (core start plus system proxy) and exit clean-up against the stand-ins, each compared
// with the child processes it runs: every child the host started (recorded by the stand-ins'
// trace) is started again directly with posix_spawn and reaped, and those run times are summed.
// The ratio is the host's own overhead on top of its children. Prints medians and ratios.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/cleanup.h"
#include "tunnel/killswitch.h"
#include "tunnel/places.h"
#include "tunnel/ports.h"
#include "tunnel/proxy.h"
#include "tunnel/xray.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace quorvane;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

std::uint16_t free_port() {
  for (std::uint16_t port = 20000 + static_cast<std::uint16_t>(getpid() % 20000);; ++port) {
    if (tunnel::check_port_available(port) && tunnel::check_port_available(port + 1)) return port;
  }
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The invocations the stand-ins recorded since the trace was last cleared.
std::vector<std::vector<std::string>> take_trace(const fs::path& trace) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    calls.push_back(Json::parse(line)["argv"].get<std::vector<std::string>>());
  }
  fs::remove(trace);
  return calls;
}

bool is_core_run(const std::vector<std::string>& argv) {
  return argv.size() == 3 && argv[1] == "-config";
}

// Runs the recorded one-shot children again, each to its end; the core is timed to its spawn.
double replay(const std::vector<std::vector<std::string>>& calls) {
  double total = 0;
  for (const auto& argv : calls) {
    const auto start = Clock::now();
    const pid_t pid = spawn(argv);
    if (is_core_run(argv)) {
      total += ms_since(start);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      continue;
    }
    waitpid(pid, nullptr, 0);
    total += ms_since(start);
  }
  return total;
}

// The cost of ending a running core as the clean-up does: SIGKILL and reap.
double core_kill_cost(const fs::path& core, const fs::path& config) {
  const pid_t pid = spawn({core.string(), "-config", config.string()});
  usleep(50'000);
  const auto start = Clock::now();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  char pattern[] = "/tmp/quorvane-tunnel-bench-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const fs::path standins = QUORVANE_STANDIN_DIR;
  fs::create_directories(dir / "res" / "bin");
  fs::create_directories(dir / "state");
  fs::create_directories(dir / "anchors");
  fs::copy_file(standins / "xray", dir / "res" / "bin" / "xray");
  const fs::path trace = dir / "trace";
  setenv("PATH", (standins.string() + ":" + getenv("PATH")).c_str(), 1);
  setenv("QUORVANE_STANDIN_STATE", (dir / "state").c_str(), 1);

  tunnel::Places places{[&]() -> Result<fs::path> { return dir / "res"; },
                        [&]() -> Result<fs::path> { return dir / "config"; }};
  tunnel::KillSwitch kill_switch(dir / "anchors");
  const std::uint16_t socks = free_port();
  const std::string config = Json{
      {"inbounds",
       Json::array({Json{
           {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"port", socks}, {"protocol", "socks"}}})},
      {"outbounds",
       Json::array({Json{
           {"tag", "direct"}}})}}.dump();

  std::vector<double> connect_host, connect_children, exit_host, exit_children;
  for (int i = 0; i < runs; ++i) {
    setenv("QUORVANE_STANDIN_TRACE", trace.c_str(), 1);
    fs::remove(trace);
    auto start = Clock::now();
    if (!tunnel::start_xray(places, config) || !tunnel::set_system_proxy("127.0.0.1", socks)) {
      std::fprintf(stderr, "connect failed\n");
      return 1;
    }
    connect_host.push_back(ms_since(start));
    auto calls = take_trace(trace);
    if (!kill_switch.enable(socks, {"203.0.113.7"})) {
      std::fprintf(stderr, "kill switch failed\n");
      return 1;
    }
    usleep(50'000);  // let the core settle, as a connected session would have
    fs::remove(trace);

    start = Clock::now();
    app::cleanup_before_exit(kill_switch);
    exit_host.push_back(ms_since(start));
    auto exit_calls = take_trace(trace);

    // The replays record too (elsewhere), so both sides pay for the trace.
    setenv("QUORVANE_STANDIN_TRACE", (dir / "replay-trace").c_str(), 1);
    connect_children.push_back(replay(calls));
    exit_children.push_back(replay(exit_calls) + core_kill_cost(dir / "res" / "bin" / "xray",
                                                                dir / "config" / "config.json"));
  }
  fs::remove_all(dir);

  const auto line = [](const char* what, double host, double children) {
    std::printf("%s: host %.2f ms, its child processes %.2f ms, ratio %.2f (goal <= 1.2)\n", what,
                host, children, host / children);
  };
  line("connect (core start + system proxy)", median(connect_host), median(connect_children));
  line("exit clean-up (kill switch, proxy, core)", median(exit_host), median(exit_children));
  return 0;
}
