#pragma once

#include <functional>

namespace quorvane::shell::runtime {

// Runs `task` on the async runtime's workers, a pool as large as the processor: only for tasks
// that never wait (no child process, network, sleep or lock held by someone who waits). Nothing
// waits for it; it is never cancelled.
void spawn(std::function<void()> task);

// Runs `work` on the blocking pool: a thread of its own for as long as it waits (child
// processes, network I/O, sleeps, a queue on the endpoint lock), so no amount of waiting work can
// hold up anything else. Nothing waits for it; it is never cancelled.
void spawn_blocking(std::function<void()> work);

// Runs `work` on the main (event-loop) thread and returns at once.
void post_to_main(std::function<void()> work);

// Waits until every spawned task has finished (tests, shutdown).
void wait_idle();

}  // namespace quorvane::shell::runtime
