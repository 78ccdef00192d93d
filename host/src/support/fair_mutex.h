#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvane::support {

// A mutex that hands the lock to its waiters in the order they asked for it (ticket order).
// Holders may block on network I/O while they hold it; nobody overtakes a waiter.
class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock();
  void unlock();

  // Waiters currently queued behind the holder (tests use it to order their arrivals).
  std::uint64_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;  // handed to the next caller of lock()
  std::uint64_t serving_ = 0;      // the ticket that holds or may take the lock
};

}  // namespace quorvane::support
