#include "shell/runtime.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <algorithm>
#include <thread>

namespace quorvane::shell::runtime {
namespace {

// Two pools, as an async runtime keeps them. The workers, one a core, serve tasks that never
// wait. Every job that may wait goes to the blocking pool instead: a task command's body (the
// tunnel commands run child processes and connect out; the endpoint commands and the gated ones
// queue on the endpoint manager's FIFO lock, which the start-up task holds across its network
// I/O) and the start-up task itself. The blocking pool starts a thread whenever a job arrives
// and none is idle, up to a generous cap, and lets a thread go after a while without work; so a
// waiting job only ever holds a thread of its own, and a disconnect starts at once however many
// probes stall and however long the endpoint lock is held. Jobs beyond the cap queue in order.
constexpr int kMinWorkers = 4;
constexpr int kBlockingThreads = 512;
constexpr int kBlockingIdleMs = 10'000;

QThreadPool& workers() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;  // lives for the process; joined by wait_idle
    p->setMaxThreadCount(
        std::max<int>(kMinWorkers, static_cast<int>(std::thread::hardware_concurrency())));
    return p;
  }();
  return *pool;
}

QThreadPool& blocking() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;  // lives for the process; joined by wait_idle
    p->setMaxThreadCount(kBlockingThreads);
    p->setExpiryTimeout(kBlockingIdleMs);
    return p;
  }();
  return *pool;
}

}  // namespace

void spawn(std::function<void()> task) { workers().start(std::move(task)); }

void spawn_blocking(std::function<void()> work) { blocking().start(std::move(work)); }

void post_to_main(std::function<void()> work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

void wait_idle() {
  workers().waitForDone();
  blocking().waitForDone();
}

}  // namespace quorvane::shell::runtime
