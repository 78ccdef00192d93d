#pragma once

#include <functional>

namespace quorvane::shell::runtime {

// Runs `task` on the async runtime's workers. Nothing waits for it; it is never cancelled.
void spawn(std::function<void()> task);

// Runs `work` on the pool reserved for blocking calls (long connects, sleeps), apart from the
// workers so that it cannot starve command tasks.
void spawn_blocking(std::function<void()> work);

// Runs `work` on the main (event-loop) thread and returns at once.
void post_to_main(std::function<void()> work);

// Waits until every spawned task has finished (tests, shutdown).
void wait_idle();

}  // namespace quorvane::shell::runtime
