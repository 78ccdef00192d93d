// Connect (core start plus system proxy) and exit clean-up against the stand-ins, each compared
// with the child processes it runs: every child the host started (recorded by the stand-ins'
// trace) is started again directly with posix_spawn and reaped (the core: until its inbound
// accepts), and those run times are summed.
// The ratio is the host's own overhead on top of its children. Then a disconnect (`stop_xray`
// through the command table) under load against the same command alone. Prints medians and
// ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cleanup.h"
#include "app/commands.h"
#include "service/endpoint_manager.h"
#include "shell/runtime.h"
#include "support/descriptors.h"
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

bool accepts(std::uint16_t port);

// Runs the recorded one-shot children again, each to its end; the core is timed until its
// inbound on `core_port` accepts (closely watched), as a start waits for its core to be up.
double replay(const std::vector<std::vector<std::string>>& calls, std::uint16_t core_port = 0) {
  double total = 0;
  for (const auto& argv : calls) {
    const auto start = Clock::now();
    const pid_t pid = spawn(argv);
    if (is_core_run(argv)) {
      while (!accepts(core_port) && ms_since(start) < 10'000) usleep(100);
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

// Sends one command through the application's table; `answered` runs with its outcome.
void send(const std::string& name, Json args, std::function<void(bool ok)> answered) {
  shell::Invocation inv{name,
                        shell::Json::parse(args.dump()),
                        {"main", true, 1},
                        [answered = std::move(answered)](shell::CommandOutcome outcome) {
                          answered(static_cast<bool>(outcome));
                        }};
  app::dispatch_command(inv);
}

// Whether something accepts on 127.0.0.1:port (a test listener of our own could take the port
// from under the core).
bool accepts(std::uint16_t port) {
  const int fd = support::open_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Milliseconds from sending `stop_xray` to its answer, with a core running.
double timed_stop(const tunnel::Places& places, const std::string& config, std::uint16_t port) {
  if (!tunnel::start_xray(places, config)) {
    std::fprintf(stderr, "core start failed\n");
    std::exit(1);
  }
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (!accepts(port)) {
    if (Clock::now() > limit) {
      std::fprintf(stderr, "the core never listened\n");
      std::exit(1);
    }
    usleep(1'000);
  }
  std::promise<void> done;
  const auto start = Clock::now();
  send("stop_xray", Json::object(), [&](bool) { done.set_value(); });
  done.get_future().wait();
  return ms_since(start);
}

// A loopback listener that never accepts, its queue already full: connects to it stall until
// their own time limit.
class StalledListener {
 public:
  StalledListener() {
    fd_ = support::open_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int& filler : fillers_) {
      filler = support::open_socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(filler, F_SETFL, O_NONBLOCK);
      ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    usleep(50'000);
  }
  // Closing it lets the stalled connects fail at their next retry.
  void close() {
    for (int filler : fillers_) ::close(filler);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int fillers_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

// `stop_xray` alone, then while 32 latency probes stall on a target that never answers and the
// endpoint start-up task holds the endpoint lock across requests that stall too, with 8 endpoint
// commands queued on that lock. A sample under load counts only while every probe is still
// waiting (the load lasts about 5 seconds; a held-up disconnect ends the sampling).
void bench_stop_under_load(const fs::path& dir, const tunnel::Places& places, int runs) {
  const std::uint16_t port = free_port();
  const std::string config = Json{{"inbounds", Json::array({Json{{"tag", "socks-in"},
                                                                 {"listen", "127.0.0.1"},
                                                                 {"port", port},
                                                                 {"protocol", "socks"}}})}}
                                 .dump();
  // Alone before and after the load, so that a drift of the machine's own load meets both sides.
  std::vector<double> alone;
  for (int i = 0; i < runs; ++i) alone.push_back(timed_stop(places, config, port));

  StalledListener stalled;
  const std::string target = "127.0.0.1:" + std::to_string(stalled.port());
  service::ServiceSettings settings;
  settings.web_host = settings.domestic_probe_host = settings.global_probe_host = target;
  service::EndpointManagerState state(
      service::EndpointManager(dir / "data" / "endpoint_cache.json", settings));
  app::host_state().endpoints = &state;
  std::atomic<int> pending{0};
  // As the setup spawns it.
  shell::runtime::spawn_blocking([&state] { service::endpoint_init_task(state); });
  usleep(20'000);
  for (int i = 0; i < 8; ++i) {
    ++pending;
    send("get_endpoint_list", Json::object(), [&](bool) { --pending; });
  }
  std::atomic<int> probes{0};
  for (int i = 0; i < 32; ++i) {
    ++probes;
    send("test_node_latency", Json{{"address", "127.0.0.1"}, {"port", stalled.port()}},
         [&](bool) { --probes; });
  }
  usleep(50'000);
  std::vector<double> loaded;
  for (int i = 0; i < 2 * runs && probes == 32; ++i) {
    const double ms = timed_stop(places, config, port);
    if (probes == 32) loaded.push_back(ms);
    if (loaded.empty()) loaded.push_back(ms);  // held up until the load ended: still the figure
  }
  stalled.close();
  shell::runtime::wait_idle();
  app::host_state().endpoints = nullptr;
  for (int i = 0; i < runs; ++i) alone.push_back(timed_stop(places, config, port));

  const double a = median(alone), l = median(loaded);
  std::printf(
      "stop_xray with 32 stalled latency probes and a slow start-up task: %.2f ms (%zu samples), "
      "alone %.2f ms, ratio %.2f (goal <= 1.5)\n",
      l, loaded.size(), a, l / a);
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
    connect_children.push_back(replay(calls, socks));
    exit_children.push_back(replay(exit_calls) + core_kill_cost(dir / "res" / "bin" / "xray",
                                                                dir / "config" / "config.json"));
  }
  bench_stop_under_load(dir, places, runs);
  fs::remove_all(dir);

  const auto line = [](const char* what, double host, double children) {
    std::printf("%s: host %.2f ms, its child processes %.2f ms, ratio %.2f (goal <= 1.2)\n", what,
                host, children, host / children);
  };
  line("connect (core start + system proxy)", median(connect_host), median(connect_children));
  line("exit clean-up (kill switch, proxy, core)", median(exit_host), median(exit_children));
  return 0;
}
