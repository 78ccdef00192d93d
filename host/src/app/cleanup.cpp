#include "app/cleanup.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/tray.h"
#include "shell/runtime.h"
#include "support/log.h"
#include "tunnel/proxy.h"
#include "tunnel/proxy_record.h"
#include "tunnel/xray.h"

namespace quorvane::app {
namespace {

// The clean-up records carry the library's root target.
const auto& logger() {
  static auto l = log::root();
  return l;
}

// CLEANUP: serialises exit clean-ups entered from the main thread and from runtime workers.
// Taken before the kill switch's lock (inside its flush) and before XRAY_PROCESS (inside
// stop_xray), never while either is held.
std::mutex& cleanup_lock() {
  static std::mutex lock;
  return lock;
}

// The kill switch generation at which a clean-up of the exit asked pfctl; under CLEANUP. An enable
// since then changes the generation, and its rules are flushed by the next run.
std::optional<std::uint64_t>& exit_asked_pfctl_at() {
  static std::optional<std::uint64_t> generation;
  return generation;
}

// An update install's run may be followed by more of the process, an exit's run only by the exit.
enum class CleanupRun { kExit, kUpdateInstall };

// Whether the start-up clean-up started in the background is still running.
struct StartupCleanup {
  std::mutex lock;
  std::condition_variable finished;
  bool running = false;
};

StartupCleanup& startup_cleanup() {
  static StartupCleanup state;
  return state;
}

void startup_note(const std::string& message) { logger()->info("[startup-cleanup] {}", message); }

void run_exit_cleanup(tunnel::KillSwitch& kill_switch, const tunnel::Places& places,
                      CleanupRun run) {
  wait_for_stale_residue_cleanup();
  std::unique_lock guard(cleanup_lock(), std::defer_lock);
  try {
    guard.lock();
  } catch (const std::system_error&) {
    // The lock only serialises; an unusable one must not keep the clean-up from running.
  }
  // Read before the flush: an enable that slips in after it makes the next run ask again.
  const std::uint64_t generation = kill_switch.generation();
  auto& asked_at = exit_asked_pfctl_at();
  if (run == CleanupRun::kExit && asked_at == generation) {
    // A refused flush keeps flag and file, and a hung pfctl would time out again on every run.
    if (kill_switch.may_hold_rules()) {
      logger()->info("[exit-cleanup] kill switch: pfctl was asked earlier in this exit");
    }
  } else if (auto lifted = kill_switch.flush_rules_if_held()) {
    // The file alone counts too: an enable that failed half-way may have left rules loaded. An
    // update install runs this and the process may go on, so a refusal keeps flag and file.
    if (run == CleanupRun::kExit) asked_at = generation;
    if (!*lifted) logger()->error("[exit-cleanup] kill switch: {}", lifted->error());
  }
  if (auto off = tunnel::clear_own_system_proxy(places); !off) {
    logger()->error("[exit-cleanup] system proxy: {}", off.error());
  }
  if (auto stopped = tunnel::stop_xray(); !stopped) {
    logger()->error("[exit-cleanup] core: {}", stopped.error());
  }
}

}  // namespace

void cleanup_before_exit(tunnel::KillSwitch& kill_switch, const tunnel::Places& places) {
  run_exit_cleanup(kill_switch, places, CleanupRun::kExit);
}

void cleanup_before_update_install(tunnel::KillSwitch& kill_switch, const tunnel::Places& places) {
  run_exit_cleanup(kill_switch, places, CleanupRun::kUpdateInstall);
}

void cleanup_stale_residue(const tunnel::Places& places, tunnel::KillSwitch& kill_switch) {
  // Ours at config.json's ports and at those the proxy record names, which may have followed the
  // default route to other services.
  const auto proxy = tunnel::clear_leftover_system_proxy(places);
  for (const auto& failure : proxy.failures) {
    startup_note(fmt::format("系统代理残留检查失败: {}", failure));
  }
  if (proxy.cleared) startup_note("已清除残留的系统代理设置");

  auto killed = tunnel::kill_orphan_xray(places);
  if (!killed) {
    startup_note(fmt::format("孤儿 xray 清理跳过: {}", killed.error()));
  } else if (*killed > 0) {
    startup_note(fmt::format("已结束 {} 个孤儿 xray 进程", *killed));
  }

  // The flag is false at start, but an anchor may remain from a run that did not exit cleanly,
  // so pfctl is asked every time. Its refusal is news only while something of ours may be loaded:
  // without administrator rights it refuses at every launch.
  const bool ours = kill_switch.may_hold_rules();
  if (auto flushed = kill_switch.flush_rules(); !flushed && ours) {
    startup_note(fmt::format("Kill Switch 残留清理失败: {}", flushed.error()));
  }
}

void start_stale_residue_cleanup(const tunnel::Places& places, tunnel::KillSwitch& kill_switch) {
  StartupCleanup& state = startup_cleanup();
  {
    std::lock_guard guard(state.lock);
    state.running = true;
  }
  shell::runtime::spawn_blocking([places, &kill_switch, &state] {
    cleanup_stale_residue(places, kill_switch);
    {
      std::lock_guard guard(state.lock);
      state.running = false;
    }
    state.finished.notify_all();
  });
}

void wait_for_stale_residue_cleanup() {
  StartupCleanup& state = startup_cleanup();
  std::unique_lock guard(state.lock);
  state.finished.wait(guard, [&state] { return !state.running; });
}

void quit_app(shell::Application& app) {
  cleanup_before_exit();
  app.request_exit(0);
}

void handle_second_instance(shell::Application& app, const QStringList& args,
                            const QString& /*cwd*/) {
  if (args.contains(QStringLiteral("--quit"))) {
    app.request_exit(0);
    return;
  }
  show_window(app);
}

void handle_run_event(shell::Application& /*app*/, shell::RunEvent event) {
  switch (event) {
    case shell::RunEvent::kExitRequested:
    case shell::RunEvent::kExit:
      cleanup_before_exit();
      break;
  }
}

}  // namespace quorvane::app
