#include "app/dispatcher.h"

#include <fmt/format.h>

#include "shell/runtime.h"

namespace quorvane::app {

void Dispatcher::add(std::string name, RunMode mode, CommandBody body) {
  commands_.insert_or_assign(std::move(name), Entry{mode, std::move(body)});
}

bool Dispatcher::dispatch(shell::Invocation& invocation) const {
  auto it = commands_.find(invocation.name);
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  if (entry.mode == RunMode::kInline) {
    invocation.respond(entry.body(invocation.args, invocation.name));
    return true;
  }
  // Task bodies wait (child processes, network, the endpoint lock): they run on the blocking
  // pool, a thread each, so a slow one never holds up the next command.
  shell::runtime::spawn_blocking(
      [body = entry.body, args = std::move(invocation.args), name = invocation.name,
       respond = std::move(invocation.respond)] { respond(body(args, name)); });
  return true;
}

shell::CommandOutcome null_or_error(const Status& done) {
  if (!done) return Error{done.error()};
  return shell::Json(nullptr);
}

shell::CommandOutcome state_not_managed(std::string_view command, std::string_view field) {
  return Error{fmt::format("state not managed for field `{}` on command `{}`", field, command)};
}

}  // namespace quorvane::app
