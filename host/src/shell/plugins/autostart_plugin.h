#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin.h"

namespace quorvane::shell {

// The per-user launch agents folder: ~/Library/LaunchAgents.
std::filesystem::path default_launch_agents_dir();

// The launch agent property list that starts `program_arguments` (program first) at login under
// `label`. Fails for text that XML cannot carry (control characters).
Result<std::string> launch_agent_plist(std::string_view label,
                                       const std::vector<std::string>& program_arguments);

// Launch at login through a per-user launch agent named after the application.
class AutostartPlugin final : public Plugin {
 public:
  // `arguments` follow the executable on the agent's command line (the application passes exactly
  // "--minimized").
  AutostartPlugin(std::string app_name, std::filesystem::path executable,
                  std::vector<std::string> arguments,
                  std::filesystem::path agents_dir = default_launch_agents_dir());

  std::string_view name() const override { return "autostart"; }
  bool handle(std::string_view command, const Json& args, const Caller& caller,
              Responder respond) override;

  // <agents dir>/<app name>.plist
  std::filesystem::path agent_file() const;
  Status enable() const;
  Status disable() const;
  bool is_enabled() const;

 private:
  std::string app_name_;
  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
  std::filesystem::path agents_dir_;
};

}  // namespace quorvane::shell
