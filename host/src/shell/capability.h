#pragma once

#include <optional>
#include <string_view>

#include "shell/command.h"

namespace quorvane::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kPluginPrefix = "plugin:";

// "plugin:<plugin>|<command>" split into its parts; nullopt for the application's own commands
// and for malformed plug-in names.
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// Whether the main window's capability lists this plug-in command.
bool capability_allows(std::string_view plugin, std::string_view command);

// The command authority: decides whether `caller` may invoke `name` at all. Pages that are not the
// embedded front end reach no command, not even the application's own; plug-in commands are
// further limited to the main window and to the capability.
Status authorize(std::string_view name, const Caller& caller);

}  // namespace quorvane::shell
