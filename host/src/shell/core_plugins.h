#pragma once

#include <functional>
#include <string>

#include "shell/plugin.h"

namespace quorvane::shell {

class WebViewWindow;

// Finds an application window by label; nullptr when there is none.
using WindowLookup = std::function<WebViewWindow*(std::string_view label)>;

// The framework's window commands. A call acts on the window named by `label`, else on the
// caller's own window.
class WindowPlugin final : public Plugin {
 public:
  explicit WindowPlugin(WindowLookup lookup) : lookup_(std::move(lookup)) {}
  std::string_view name() const override { return "window"; }
  bool handle(std::string_view command, const Json& args, const Caller& caller,
              Responder respond) override;

 private:
  WindowLookup lookup_;
};

struct AppIdentity {
  std::string name;
  std::string identifier;
  std::string version;
};

// The framework's application queries.
class AppPlugin final : public Plugin {
 public:
  explicit AppPlugin(AppIdentity identity) : identity_(std::move(identity)) {}
  std::string_view name() const override { return "app"; }
  bool handle(std::string_view command, const Json& args, const Caller& caller,
              Responder respond) override;

 private:
  AppIdentity identity_;
};

}  // namespace quorvane::shell
