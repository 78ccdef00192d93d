#pragma once

#include <utility>

#include "shell/plugin.h"

namespace quorvane::shell {

// Registered for its `open` setting only: the front end may call none of its commands, and this
// plug-in refuses them too, so nothing is ever run through it.
class ShellPlugin final : public Plugin {
 public:
  explicit ShellPlugin(Json config = Json{{"open", true}}) : config_(std::move(config)) {}

  std::string_view name() const override { return "shell"; }
  const Json& config() const { return config_; }
  bool handle(std::string_view command, const Json& args, const Caller& caller,
              Responder respond) override;

 private:
  Json config_;
};

}  // namespace quorvane::shell
