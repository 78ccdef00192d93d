/*
 * Refuses every shell command name in its list, so this plug-in only ever answers with an error.
 */
#include "shell/plugins/shell_plugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvane::shell {
namespace {

constexpr std::array<std::string_view, 5> kKnownCommands = {"open", "execute", "spawn", "kill",
                                                            "stdin_write"};

}  // namespace

bool ShellPlugin::handle(std::string_view command, const Json& /*args*/, const Caller& /*caller*/,
                         Responder respond) {
  // Unknown names return false without an answer. Known ones get an error such as "shell.spawn not
  // allowed".
  if (std::find(kKnownCommands.begin(), kKnownCommands.end(), command) == kKnownCommands.end()) {
    return false;
  }
  respond(Error{fmt::format("shell.{} not allowed", command)});
  return true;
}

}  // namespace quorvane::shell
