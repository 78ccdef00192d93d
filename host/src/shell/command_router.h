#pragma once

#include <memory>
#include <vector>

#include "shell/command.h"
#include "shell/plugin.h"

namespace quorvane::shell {

// Routes every call from the front end: the command authority first, then either a plug-in
// ("plugin:<name>|<command>") or the application's own command handler.
class CommandRouter {
 public:
  explicit CommandRouter(CommandHandler app_handler);

  // Plug-ins in registration order; a later plug-in with the same name is ignored.
  void add_plugin(std::shared_ptr<Plugin> plugin);
  std::shared_ptr<Plugin> plugin(std::string_view name) const;
  const std::vector<std::shared_ptr<Plugin>>& plugins() const { return plugins_; }

  // Answers the invocation exactly once, now or later.
  void route(Invocation invocation) const;

 private:
  CommandHandler app_handler_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
};

}  // namespace quorvane::shell
