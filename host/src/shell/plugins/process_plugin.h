#pragma once

#include <functional>

#include "shell/plugin.h"

namespace quorvane::shell {

// Restart and exit of the application on the front end's request. The callbacks belong to the
// application: `restart` ends the event loop and starts the executable again after the exit event;
// `exit` ends the loop with the code. Both run on the main thread after the caller got its answer.
class ProcessPlugin final : public Plugin {
 public:
  using RestartFn = std::function<void()>;
  using ExitFn = std::function<void(int code)>;

  ProcessPlugin(RestartFn restart, ExitFn exit);

  std::string_view name() const override { return "process"; }
  bool handle(std::string_view command, const Json& args, const Caller& caller,
              Responder respond) override;

 private:
  RestartFn restart_;
  ExitFn exit_;
};

}  // namespace quorvane::shell
