#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/command.h"

namespace quorvane::app {

enum class RunMode {
  kInline,  // runs on the calling (event-loop) thread and answers before dispatch returns
  kTask,    // spawned on the async runtime's blocking pool; answers when it ends
};

// A command body: reads its arguments (argument errors come back as the outcome) and runs.
using CommandBody =
    std::function<shell::CommandOutcome(const shell::Json& args, std::string_view name)>;

// Exact-name command table: matching is byte for byte, no case folding, no trimming.
class Dispatcher {
 public:
  void add(std::string name, RunMode mode, CommandBody body);

  // Answers the invocation and returns true when the name is known; false leaves it unanswered.
  bool dispatch(shell::Invocation& invocation) const;

  std::size_t size() const { return commands_.size(); }
  bool contains(std::string_view name) const { return commands_.contains(std::string(name)); }

 private:
  struct Entry {
    RunMode mode;
    CommandBody body;
  };
  std::unordered_map<std::string, Entry> commands_;
};

// Command-body outcomes: `null` or the error text, a value or the error text, and the framework's
// refusal when shared state the command needs is not registered yet.
shell::CommandOutcome null_or_error(const Status& done);
template <class T>
shell::CommandOutcome json_or_error(const Result<T>& done) {
  if (!done) return Error{done.error()};
  return shell::Json(done.value());
}
shell::CommandOutcome state_not_managed(std::string_view command, std::string_view field);

}  // namespace quorvane::app
