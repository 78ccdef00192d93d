#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/commands.h"

namespace quorvane::testing {

// Sends one call through the application's command table and waits for its answer, inline or
// from a task.
inline shell::CommandOutcome call_command(const std::string& name, shell::Json args = shell::Json::object()) {
  std::promise<shell::CommandOutcome> answer;
  shell::Invocation inv{name, std::move(args), {"main", true, 1},
                        [&](shell::CommandOutcome o) { answer.set_value(std::move(o)); }};
  EXPECT_TRUE(app::dispatch_command(inv)) << name;
  return answer.get_future().get();
}

}  // namespace quorvane::testing
