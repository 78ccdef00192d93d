#include "tunnel/xray.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "support/descriptors.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/process.h"
#include "tunnel/ports.h"
#include "tunnel/text.h"

extern char** environ;

namespace quorvane::tunnel {
namespace {

namespace fs = std::filesystem;

const auto& logger() {
  static auto l = log::module("xray");
  return l;
}

constexpr std::string_view kRegexSpecials = "\\^$.|?*+()[]{}/";
constexpr std::array<std::string_view, 5> kLocalListens = {"::", "::1", "0.0.0.0", "127.0.0.1",
                                                           "localhost"};
constexpr std::uint64_t kPortLimit = 65536;
constexpr char kLoopbackHost[] = "127.0.0.1";

using Clock = std::chrono::steady_clock;
// What is kept of a core's output for the error text of a failed start: its end.
constexpr std::size_t kOutputTail = 4096;
constexpr std::size_t kRelayBuffer = 4096;
// A core comes up in milliseconds; a start should not add more than one to that.
constexpr std::chrono::milliseconds kReadyPoll{1};
constexpr std::chrono::milliseconds kConnectTry{200};
// How long a start still watches a core whose inbounds all accept when that does not show the
// core opened them (a port was taken before it started, or an inbound cannot be checked). A core
// that cannot open an inbound ends right after opening the ones before it.
constexpr std::chrono::milliseconds kCoreSettle{150};
// A core that ended has closed its output; its last words may still be in the pipe.
constexpr std::chrono::seconds kOutputDrain{1};

// One core this process started: the end of its output (standard output and error in arrival
// order) and, once reaped, its wait status. The relay thread fills the output until the core
// closes both streams.
struct CoreRun {
  std::mutex lock;
  std::condition_variable closed_signal;
  std::string output;
  bool closed = false;
  std::optional<int> wait_status;

  void append(const char* data, std::size_t size) {
    std::lock_guard guard(lock);
    output.append(data, size);
    if (output.size() > kOutputTail) output.erase(0, output.size() - kOutputTail);
  }
  void close() {
    {
      std::lock_guard guard(lock);
      closed = true;
    }
    closed_signal.notify_all();
  }
  // The output once the streams closed (or after a short drain), decoded and trimmed.
  std::string final_output() {
    std::unique_lock guard(lock);
    closed_signal.wait_for(guard, kOutputDrain, [&] { return closed; });
    return support::decode_lossy_trimmed(output);
  }
};

// XRAY_PROCESS: the one core this process started, if any. The lock is held across a kill and
// its reap, so a poll that arrives meanwhile waits until the old core is gone. Lock order:
// CLEANUP (app) before this one.
struct CoreSlot {
  std::mutex lock;
  std::optional<pid_t> child;
  std::shared_ptr<CoreRun> run;
};

CoreSlot& xray_process() {
  static CoreSlot slot;
  return slot;
}

Result<std::unique_lock<std::mutex>> lock_slot() {
  try {
    return std::unique_lock<std::mutex>(xray_process().lock);
  } catch (const std::system_error& e) {
    return Error{fmt::format("锁定失败: {}", e.what())};
  }
}

// With the slot locked: whether its core still runs, asked without waiting. An ended core is
// reaped, its status kept in its run, and the slot emptied.
bool slot_core_runs(CoreSlot& slot) {
  if (!slot.child) return false;
  int status = 0;
  pid_t ended = ::waitpid(*slot.child, &status, WNOHANG);
  while (ended < 0 && errno == EINTR) ended = ::waitpid(*slot.child, &status, WNOHANG);
  if (ended == 0) return true;
  logger()->info("[xray] pid {} has ended", *slot.child);
  if (ended == *slot.child && slot.run) {
    std::lock_guard guard(slot.run->lock);
    slot.run->wait_status = status;
  }
  slot.child.reset();
  slot.run.reset();
  return false;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Passes the core's standard output and error on to the host's own, keeping their end in `run`,
// until the core has closed both. Touches nothing static: it may outlive the clean-ups at exit.
void relay_core_output(int out_fd, int err_fd, const std::shared_ptr<CoreRun>& run) {
  // A host whose own output is gone must not die of SIGPIPE here; the write just fails.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  constexpr std::array<int, 2> kHostStreams{STDOUT_FILENO, STDERR_FILENO};
  std::array<char, kRelayBuffer> buffer{};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (void)write_all(kHostStreams[i], buffer.data(), static_cast<std::size_t>(n));
      run->append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  for (const auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  run->close();
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Starts the core with the host's environment and working directory. Its standard output and
// error go through pipes that a relay thread passes on to the host's own streams (so the text of
// a failed start can be read back); standard input is inherited. Only descriptors 0-2 pass to
// it: the host's sockets and lock files must not outlive it in the core.
Result<pid_t> spawn_core(const fs::path& program, const std::vector<std::string>& args,
                         const std::shared_ptr<CoreRun>& run) {
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> owned(args);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe out;
  Pipe err;
  for (Pipe* p : {&out, &err}) {
    int ends[2];
    if (support::open_pipe(ends) != 0) return Error{os_error_text(errno)};
    p->read = ends[0];
    p->write = ends[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  posix_spawn_file_actions_addinherit_np(&actions, STDIN_FILENO);
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{os_error_text(rc)};
  // Only the core holds the write ends now: its exit is the end of both streams.
  ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));
  try {
    std::thread(relay_core_output, out.read, err.read, run).detach();
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Error{e.what()};
  }
  out.read = -1;
  err.read = -1;
  return pid;
}

Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{os_error_text(errno)};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error{os_error_text(errno)};
  return text.str();
}

}  // namespace

std::string quoted_path(const fs::path& path) { return quoted_text(path.string()); }

Result<fs::path> get_xray_path(const Places& places) {
  auto resources = places.resource_dir();
  if (!resources) return Error{fmt::format("获取资源目录失败: {}", resources.error())};
  fs::path path = *resources / "bin" / "xray";
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return Error{fmt::format("xray-core 不存在: {}", quoted_path(path))};
  }
  return path;
}

Result<fs::path> get_config_dir(const Places& places) {
  auto dir = places.config_dir();
  if (!dir) return Error{fmt::format("获取配置目录失败: {}", dir.error())};
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Error{fmt::format("创建配置目录失败: {}", os_error_text(ec.value()))};
  return dir;
}

namespace {

// With the slot locked: kills and reaps its core, emptying the slot whatever follows.
Status stop_slot_core(CoreSlot& slot) {
  const std::optional<pid_t> child = std::exchange(slot.child, std::nullopt);
  slot.run.reset();
  if (!child) return ok_status();
  if (::kill(*child, SIGKILL) != 0) {
    return Error{fmt::format("停止 xray 失败: {}", os_error_text(errno))};
  }
  while (::waitpid(*child, nullptr, 0) < 0 && errno == EINTR) {
  }
  logger()->info("[xray] stopped pid {}", *child);
  return ok_status();
}

// The inbounds a start waits for, looked at before its core starts.
struct InboundWatch {
  std::vector<InboundEndpoint> endpoints;
  // Every endpoint accepting will not show that the core opened all its inbounds: one is
  // another program's already, one cannot be checked, or there is none.
  bool settle = false;
  // The core refuses a text that is no JSON object: its end is awaited up to the deadline.
  bool json = true;
};

// Called with no core of ours running, so a port that accepts now is another program's.
InboundWatch watch_inbounds(std::string_view config, const std::optional<InboundEndpoint>& also) {
  ConfigInbounds inbounds = inbound_endpoints_of(config);
  if (also && std::find(inbounds.endpoints.begin(), inbounds.endpoints.end(), *also) ==
                  inbounds.endpoints.end()) {
    inbounds.endpoints.push_back(*also);
  }
  InboundWatch watch;
  watch.json = inbounds.json;
  watch.settle = !inbounds.every_inbound || inbounds.endpoints.empty();
  for (auto& endpoint : inbounds.endpoints) {
    // Not an address of this machine: no connection leaves it, and the core cannot listen there.
    if (!is_own_address(endpoint.host)) {
      watch.settle = true;
      continue;
    }
    if (accepts_connections(endpoint.host, endpoint.port, kConnectTry)) {
      logger()->warn("[xray] {}:{} accepts before the core starts: another program holds it",
                     endpoint.host, endpoint.port);
      watch.settle = true;
    }
    watch.endpoints.push_back(std::move(endpoint));
  }
  return watch;
}

struct StartedCore {
  pid_t pid = 0;
  std::shared_ptr<CoreRun> run;
  InboundWatch watch;
};

// start_xray's work; answers the new core when the slot took it. `also` joins the inbounds of
// `config` that the start waits for.
Result<StartedCore> launch_core(const Places& places, std::string_view config,
                                const std::optional<InboundEndpoint>& also = std::nullopt) {
  if (auto stopped = stop_xray(); !stopped) return Error{stopped.error()};
  InboundWatch watch = watch_inbounds(config, also);
  auto dir = get_config_dir(places);
  if (!dir) return Error{dir.error()};
  const fs::path config_path = *dir / kConfigFileName;
  if (auto written = write_whole_file(config_path, config); !written) {
    return Error{fmt::format("保存配置文件失败: {}", written.error())};
  }
  auto core = get_xray_path(places);
  if (!core) return Error{core.error()};
  auto run = std::make_shared<CoreRun>();
  auto pid = spawn_core(*core, {"-config", config_path.string()}, run);
  if (!pid) return Error{fmt::format("启动 xray 失败: {}", pid.error())};

  auto guard = lock_slot();
  if (!guard) {
    // The core runs but cannot be recorded: end it rather than lose track of it.
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return Error{guard.error()};
  }
  auto& slot = xray_process();
  if (slot.child) {
    // An overlapping start filled the slot: keep that core, end this one.
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    logger()->error("[xray] an overlapping start already holds a core; the new one was stopped");
    return StartedCore{slot.child.value(), slot.run, std::move(watch)};
  }
  slot.child = *pid;
  slot.run = run;
  logger()->info("[xray] started pid {}", *pid);
  return StartedCore{*pid, std::move(run), std::move(watch)};
}

// Whether the slot still holds the core `pid` and it runs.
bool core_still_runs(pid_t pid) {
  auto guard = lock_slot();
  if (!guard) return false;
  auto& slot = xray_process();
  return slot.child == pid && slot_core_runs(slot);
}

void stop_core_if_held(pid_t pid) {
  auto guard = lock_slot();
  if (!guard) return;
  if (auto& slot = xray_process(); slot.child == pid) (void)stop_slot_core(slot);
}

}  // namespace

std::string core_error_line(std::string_view output) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::string_view last;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(kBlanks);
    line = first == std::string_view::npos
               ? std::string_view{}
               : line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
    // A real core prints its banner and log lines first; its fatal line is the one that says why.
    if (line.starts_with(kCoreFatalPrefix)) return std::string(line);
    if (!line.empty()) last = line;
    start = end + 1;
  }
  return std::string(last);
}

namespace {

// Why a core ended during its start: its own error line, else how it ended.
std::string ended_text(CoreRun& run) {
  std::string output = core_error_line(run.final_output());
  if (!output.empty()) return output;
  std::optional<int> status;
  {
    std::lock_guard guard(run.lock);
    status = run.wait_status;
  }
  if (status && WIFEXITED(*status))
    return fmt::format("xray 已退出，退出码 {}", WEXITSTATUS(*status));
  if (status && WIFSIGNALED(*status)) return fmt::format("xray 被信号 {} 结束", WTERMSIG(*status));
  return "xray 已退出";
}

Status core_ended(CoreRun& run) {
  const std::string why = ended_text(run);
  logger()->error("[xray] the core ended during its start: {}", why);
  return Error{fmt::format("启动 xray 失败: {}", why)};
}

// Waits until the core is up: every watched inbound accepts and, where that does not show the
// core opened them all, the core still runs kCoreSettle later. A core that ends first fails the
// start with its own words. At the deadline a core that still runs counts as up, unless
// `required` never accepted: then it is stopped and the start fails.
Status await_core(const StartedCore& core, const std::optional<InboundEndpoint>& required,
                  std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  std::vector<InboundEndpoint> pending = core.watch.endpoints;
  bool required_accepted = !required.has_value();
  while (true) {
    if (!core_still_runs(core.pid)) return core_ended(*core.run);
    std::erase_if(pending, [&](const InboundEndpoint& endpoint) {
      if (!accepts_connections(endpoint.host, endpoint.port, kConnectTry)) return false;
      required_accepted = required_accepted || endpoint == *required;
      return true;
    });
    if (pending.empty() || Clock::now() >= until) break;
    std::this_thread::sleep_for(kReadyPoll);
  }
  if (!required_accepted) {
    if (!core_still_runs(core.pid)) return core_ended(*core.run);
    stop_core_if_held(core.pid);
    logger()->error("[xray] the core did not accept on port {} in time; stopped", required->port);
    return Error{fmt::format("启动 xray 失败: 本地端口 {} 在 {} 毫秒内未接受连接", required->port,
                             deadline.count())};
  }
  if (!pending.empty()) {
    logger()->warn("[xray] {}:{} did not accept within {} ms; the core runs", pending[0].host,
                   pending[0].port, deadline.count());
  } else if (core.watch.settle) {
    const auto settled = core.watch.json ? Clock::now() + kCoreSettle : until;
    while (Clock::now() < settled) {
      if (!core_still_runs(core.pid)) return core_ended(*core.run);
      std::this_thread::sleep_for(kReadyPoll);
    }
  }
  if (!core_still_runs(core.pid)) return core_ended(*core.run);
  return ok_status();
}

}  // namespace

Status start_xray(const Places& places, std::string_view config) {
  auto started = launch_core(places, config);
  if (!started) return Error{started.error()};
  return await_core(*started, std::nullopt, kCoreReadyDeadline);
}

Status start_xray_and_wait(const Places& places, std::string_view config, std::uint16_t port,
                           std::chrono::milliseconds deadline) {
  const InboundEndpoint local{kLoopbackHost, port};
  auto started = launch_core(places, config, local);
  if (!started) return Error{started.error()};
  return await_core(*started, local, deadline);
}

Status stop_xray() {
  auto guard = lock_slot();
  if (!guard) return Error{guard.error()};
  return stop_slot_core(xray_process());
}

Status restart_xray(const Places& places) {
  auto dir = get_config_dir(places);
  if (!dir) return Error{dir.error()};
  const fs::path config_path = *dir / kConfigFileName;
  struct stat info {};
  if (::stat(config_path.c_str(), &info) != 0) return Error{kRestartWithoutConfig};
  auto text = read_whole_file(config_path);
  if (!text) return Error{fmt::format("读取配置文件失败: {}", text.error())};
  return start_xray(places, *text);
}

bool is_xray_running() {
  auto guard = lock_slot();
  if (!guard) return false;
  return slot_core_runs(xray_process());
}

std::string check_xray_health(bool was_running) {
  if (is_xray_running()) return "running";
  return was_running ? "crashed" : "stopped";
}

std::string escape_for_regex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kRegexSpecials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string orphan_pattern(const fs::path& core_path) {
  return fmt::format("^{}(\\s|$)", escape_for_regex(support::decode_lossy(core_path.string())));
}

Result<std::size_t> kill_orphan_xray(const Places& places) {
  auto core = get_xray_path(places);
  if (!core) return Error{core.error()};
  auto found = support::run_process("pgrep", {"-f", orphan_pattern(*core)});
  if (!found) return Error{fmt::format("执行 pgrep 失败: {}", found.error())};

  std::vector<std::string> ids;
  std::istringstream lines(found->std_out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto begin = line.find_first_not_of(" \t\v\f\r\n");
    if (begin == std::string::npos) continue;
    const auto end = line.find_last_not_of(" \t\v\f\r\n");
    ids.push_back(line.substr(begin, end - begin + 1));
  }
  if (ids.empty()) return std::size_t{0};

  std::vector<std::string> args{"-9"};
  args.insert(args.end(), ids.begin(), ids.end());
  auto killed = support::run_process("kill", args);
  if (!killed) return Error{fmt::format("执行 kill 失败: {}", killed.error())};
  if (!killed->success()) return Error{"kill 返回非零"};
  return ids.size();
}

namespace {

// Where a connection reaches an inbound listening on `listen`: the address itself, or loopback
// for a wildcard. Nullopt for anything but an IP address (a socket path, a name).
std::optional<std::string> reachable_at(const std::string& listen) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, listen.c_str(), &v4) == 1) {
    return v4.s_addr == htonl(INADDR_ANY) ? std::string(kLoopbackHost) : listen;
  }
  if (::inet_pton(AF_INET6, listen.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_any, sizeof(v6)) == 0 ? std::string("::1") : listen;
  }
  return std::nullopt;
}

std::optional<InboundEndpoint> endpoint_of(const nlohmann::json& inbound) {
  if (!inbound.is_object()) return std::nullopt;
  const auto port = inbound.find("port");
  if (port == inbound.end() || !port->is_number_unsigned()) return std::nullopt;
  const auto number = port->get<std::uint64_t>();
  // Port 0 is one the system picks: nothing to look for.
  if (number == 0 || number >= kPortLimit) return std::nullopt;
  std::string listen = "0.0.0.0";  // the core's own default
  if (const auto it = inbound.find("listen"); it != inbound.end()) {
    if (!it->is_string()) return std::nullopt;
    listen = it->get<std::string>();
  }
  auto host = reachable_at(listen);
  if (!host) return std::nullopt;
  return InboundEndpoint{std::move(*host), static_cast<std::uint16_t>(number)};
}

}  // namespace

ConfigInbounds inbound_endpoints_of(std::string_view config_text) {
  ConfigInbounds out;
  const auto parsed = support::parse_json<nlohmann::json>(config_text);
  if (!parsed || !parsed->is_object()) {
    out.every_inbound = false;
    out.json = false;
    return out;
  }
  const auto inbounds = parsed->find("inbounds");
  if (inbounds == parsed->end()) return out;
  if (!inbounds->is_array()) {
    out.every_inbound = false;
    return out;
  }
  for (const auto& inbound : *inbounds) {
    auto endpoint = endpoint_of(inbound);
    if (!endpoint) {
      out.every_inbound = false;
    } else if (std::find(out.endpoints.begin(), out.endpoints.end(), *endpoint) ==
               out.endpoints.end()) {
      out.endpoints.push_back(std::move(*endpoint));
    }
  }
  return out;
}

std::vector<std::uint16_t> local_inbound_ports_of(std::string_view config_text) {
  const auto parsed = support::parse_json<nlohmann::json>(config_text);
  std::vector<std::uint16_t> ports;
  if (!parsed || !parsed->is_object()) return ports;
  const nlohmann::json& config = *parsed;
  const auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return ports;
  for (const auto& inbound : *inbounds) {
    if (!inbound.is_object()) continue;
    if (const auto listen = inbound.find("listen");
        listen != inbound.end() && listen->is_string()) {
      const auto& text = listen->get_ref<const std::string&>();
      if (std::find(kLocalListens.begin(), kLocalListens.end(), text) == kLocalListens.end()) {
        continue;
      }
    }
    const auto port = inbound.find("port");
    if (port == inbound.end() || !port->is_number_unsigned()) continue;
    if (port->get<std::uint64_t>() < kPortLimit) {
      ports.push_back(static_cast<std::uint16_t>(port->get<std::uint64_t>()));
    }
  }
  return ports;
}

std::vector<std::uint16_t> local_inbound_ports(const Places& places) {
  auto dir = places.config_dir();
  if (!dir) return {};
  auto text = read_whole_file(*dir / kConfigFileName);
  if (!text) return {};
  return local_inbound_ports_of(*text);
}

Status ensure_port_available(std::uint16_t port) {
  if (is_xray_running()) return ok_status();
  if (!check_port_available(port)) {
    return Error{fmt::format("端口 {} 已被占用，请在设置中更换端口", port)};
  }
  return ok_status();
}

}  // namespace quorvane::tunnel
