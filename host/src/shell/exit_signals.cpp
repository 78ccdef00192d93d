#include "shell/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "support/log.h"

namespace quorvane::shell {
namespace {

const auto& logger() {
  static auto l = log::module("signals");
  return l;
}

struct WatchedSignal {
  int number;
  std::string_view name;
};

constexpr std::array<WatchedSignal, 3> kWatched = {{
    {SIGTERM, "SIGTERM"},
    {SIGINT, "SIGINT"},
    {SIGHUP, "SIGHUP"},
}};

constexpr std::size_t kReadChunk = 64;

// The pipe lives as long as the process: a handler may run on any thread at any moment, also
// while an instance goes away, and must never write into a descriptor number reused since.
int g_pipe[2] = {-1, -1};
std::array<struct sigaction, kWatched.size()> g_previous{};

// Async-signal-safe: one write, errno kept. The write end does not block; with the pipe full the
// signals already waiting in it are enough.
void on_exit_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

bool open_pipe() {
  if (g_pipe[0] >= 0) return true;
  int fds[2];
  if (::pipe(fds) != 0) return false;
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
  }
  g_pipe[0] = fds[0];
  g_pipe[1] = fds[1];
  return true;
}

// Reads everything waiting in the pipe; the first signal number read, or 0.
int drain_pipe() {
  int first = 0;
  std::array<unsigned char, kReadChunk> buffer{};
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], buffer.data(), buffer.size());
    if (n > 0) {
      if (first == 0) first = buffer[0];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return first;
  }
}

std::string_view signal_name(int signal) {
  for (const auto& watched : kWatched) {
    if (watched.number == signal) return watched.name;
  }
  return "signal";
}

}  // namespace

ExitSignals::ExitSignals(std::function<void(int)> on_signal, QObject* parent)
    : QObject(parent), on_signal_(std::move(on_signal)) {
  if (!open_pipe()) {
    logger()->error("[signals] cannot watch exit signals: {}", std::strerror(errno));
    return;
  }
  drain_pipe();  // left over from an earlier instance

  struct sigaction action {};
  action.sa_handler = &on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kWatched.size(); ++i) {
    if (::sigaction(kWatched[i].number, &action, &g_previous[i]) != 0) {
      logger()->error("[signals] cannot watch {}: {}", kWatched[i].name, std::strerror(errno));
      while (i-- > 0) ::sigaction(kWatched[i].number, &g_previous[i], nullptr);
      return;
    }
  }
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { read_signals(); });
}

ExitSignals::~ExitSignals() {
  if (!notifier_) return;
  for (std::size_t i = 0; i < kWatched.size(); ++i) {
    ::sigaction(kWatched[i].number, &g_previous[i], nullptr);
  }
}

void ExitSignals::read_signals() {
  const int signal = drain_pipe();
  if (signal == 0 || delivered_) return;
  delivered_ = true;
  logger()->info("[signals] {} received: exiting", signal_name(signal));
  if (on_signal_) on_signal_(signal);
}

}  // namespace quorvane::shell
