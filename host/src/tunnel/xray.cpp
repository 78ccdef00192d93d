#include "tunnel/xray.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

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

// XRAY_PROCESS: the one core this process started, if any. The lock is held across a kill and
// its reap, so a poll that arrives meanwhile waits until the old core is gone. Lock order:
// CLEANUP (app) before this one.
struct CoreSlot {
  std::mutex lock;
  std::optional<pid_t> child;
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

// Starts the core with inherited standard streams, environment and working directory. Only
// descriptors 0-2 pass to it: the host's sockets and lock files must not outlive it in the core.
Result<pid_t> spawn_core(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> owned(args);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&actions, fd);
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{os_error_text(rc)};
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

Status start_xray(const Places& places, std::string_view config) {
  if (auto stopped = stop_xray(); !stopped) return stopped;
  auto dir = get_config_dir(places);
  if (!dir) return Error{dir.error()};
  const fs::path config_path = *dir / kConfigFileName;
  if (auto written = write_whole_file(config_path, config); !written) {
    return Error{fmt::format("保存配置文件失败: {}", written.error())};
  }
  auto core = get_xray_path(places);
  if (!core) return Error{core.error()};
  auto pid = spawn_core(*core, {"-config", config_path.string()});
  if (!pid) return Error{fmt::format("启动 xray 失败: {}", pid.error())};

  auto guard = lock_slot();
  if (!guard) {
    // The core runs but cannot be recorded: end it rather than lose track of it.
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return Error{guard.error()};
  }
  if (auto& slot = xray_process().child; slot) {
    // An overlapping start filled the slot: keep that core, end this one.
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    logger()->error("[xray] an overlapping start already holds a core; the new one was stopped");
    return ok_status();
  }
  xray_process().child = *pid;
  logger()->info("[xray] started pid {}", *pid);
  return ok_status();
}

Status stop_xray() {
  auto guard = lock_slot();
  if (!guard) return Error{guard.error()};
  const std::optional<pid_t> child = std::exchange(xray_process().child, std::nullopt);
  if (!child) return ok_status();
  if (::kill(*child, SIGKILL) != 0) {
    return Error{fmt::format("停止 xray 失败: {}", os_error_text(errno))};
  }
  while (::waitpid(*child, nullptr, 0) < 0 && errno == EINTR) {
  }
  logger()->info("[xray] stopped pid {}", *child);
  return ok_status();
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
  auto& slot = xray_process().child;
  if (!slot) return false;
  int status = 0;
  pid_t ended = ::waitpid(*slot, &status, WNOHANG);
  while (ended < 0 && errno == EINTR) ended = ::waitpid(*slot, &status, WNOHANG);
  if (ended == 0) return true;
  logger()->info("[xray] pid {} has ended", *slot);
  slot.reset();
  return false;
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

std::vector<std::uint16_t> local_inbound_ports_of(std::string_view config_text) {
  const auto config = nlohmann::json::parse(config_text, nullptr, false);
  std::vector<std::uint16_t> ports;
  if (!config.is_object()) return ports;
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
