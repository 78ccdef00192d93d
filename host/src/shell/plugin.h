#pragma once

#include <string_view>

#include "shell/command.h"

namespace quorvane::shell {

// A framework plug-in reached as "plugin:<name>|<command>". Handlers run on the main thread and
// may answer later (from any thread) through the responder.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // False when the plug-in has no such command; the bridge then answers "not found".
  virtual bool handle(std::string_view command, const Json& args, const Caller& caller,
                      Responder respond) = 0;
};

}  // namespace quorvane::shell
