#include "shell/runtime.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <algorithm>
#include <thread>

namespace quorvane::shell::runtime {
namespace {

constexpr int kMinWorkers = 4;
constexpr int kBlockingThreads = 64;

QThreadPool& workers() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;  // lives for the process; joined by wait_idle
    p->setMaxThreadCount(std::max<int>(kMinWorkers, static_cast<int>(std::thread::hardware_concurrency())));
    return p;
  }();
  return *pool;
}

QThreadPool& blocking() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(kBlockingThreads);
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
