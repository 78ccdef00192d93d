#include "support/fair_mutex.h"

namespace quorvane::support {

void FairMutex::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  // Every waiter checks its own ticket; only the next one proceeds.
  turn_.notify_all();
}

std::uint64_t FairMutex::waiting() const {
  std::lock_guard guard(mutex_);
  const std::uint64_t queued = next_ticket_ - serving_;
  return queued == 0 ? 0 : queued - 1;
}

}  // namespace quorvane::support
