/*
 * Tests authorize, which judges a command name against a Caller, and CommandRouter, which applies
 * that judgement before any handler runs. Names of the form plugin:<plug-in>|<command> pass only
 * on an exact allow-list match, only for the window labelled main, and only with local content.
 * Other names need local content alone. The router tests use a recording plug-in and an app
 * handler that logs every name, to show that refused calls reach neither.
 */
#include "shell/capability.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "shell/command_router.h"

namespace quorvane::shell {
namespace {

const Caller kMainLocal{"main", true, 1};

// The allow-list is matched exactly: a changed case, a trailing space, a doubled or missing
// separator, or an empty part is refused.
TEST(Capability, MainWindowTable) {
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      // What the front end calls.
      {"plugin:store|load", true},        {"plugin:store|get", true},
      {"plugin:store|set", true},         {"plugin:store|delete", true},
      {"plugin:store|save", true},        {"plugin:dialog|ask", true},
      {"plugin:dialog|message", true},    {"plugin:opener|open_url", true},
      {"plugin:process|restart", true},   {"plugin:autostart|enable", true},
      {"plugin:autostart|disable", true}, {"plugin:autostart|is_enabled", true},
      {"plugin:event|listen", true},      {"plugin:event|unlisten", true},
      {"plugin:window|hide", true},       {"plugin:window|destroy", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:updater|check", true},     {"plugin:menu|set_as_windows_menu_for_nsapp", true},
      {"plugin:path|resolve_directory", true},
      // Refused: shell, log, process exit, window changes, web-view changes, app visibility.
      {"plugin:shell|open", false},       {"plugin:shell|execute", false},
      {"plugin:shell|spawn", false},      {"plugin:log|log", false},
      {"plugin:process|exit", false},     {"plugin:window|show", false},
      {"plugin:window|close", false},     {"plugin:window|set_size", false},
      {"plugin:window|set_focus", false}, {"plugin:window|minimize", false},
      {"plugin:window|set_title", false}, {"plugin:webview|create_webview", false},
      {"plugin:webview|set_webview_zoom", false}, {"plugin:app|app_hide", false},
      {"plugin:app|set_app_theme", false}, {"plugin:app|default_window_icon", false},
      // Near misses of allowed names.
      {"plugin:Window|hide", false},      {"plugin:window|Hide", false},
      {"plugin:window|hide ", false},     {"plugin:window||hide", false},
      {"plugin:window|", false},          {"plugin:|hide", false},
      {"plugin:windowhide", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorize(c.name, kMainLocal).ok(), c.allowed) << c.name;
  }
}

// Names without the plugin: prefix pass for any window label as long as the content is local.
TEST(Capability, OwnCommandsNeedLocalContentOnly) {
  EXPECT_TRUE(authorize("get_version", kMainLocal));
  EXPECT_TRUE(authorize("get_version", Caller{"settings", true, 2}));
  EXPECT_FALSE(authorize("get_version", Caller{"main", false, 1}));
  EXPECT_FALSE(authorize("start_vpn", Caller{"main", false, 1}));
}

TEST(Capability, PluginCommandsNeedMainWindowAndLocalContent) {
  // The label is compared exactly: Main, a trailing space or an empty label are refused even with
  // local content.
  for (const Caller& caller : {Caller{"settings", true, 2}, Caller{"Main", true, 2},
                               Caller{"main ", true, 2}, Caller{"main", false, 1}, Caller{"", true, 3}}) {
    EXPECT_FALSE(authorize("plugin:window|hide", caller)) << caller.window_label << " local=" << caller.local;
    EXPECT_FALSE(authorize("plugin:store|get", caller)) << caller.window_label;
  }
}

// A plug-in that records what reached it.
class RecordingPlugin final : public Plugin {
 public:
  explicit RecordingPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  // Records every command offered, declines unknown_here by returning false, and answers anything
  // else once with "handled".
  bool handle(std::string_view command, const Json&, const Caller&, Responder respond) override {
    calls.emplace_back(command);
    if (command == "unknown_here") return false;
    respond(Json("handled"));
    return true;
  }
  std::vector<std::string> calls;

 private:
  std::string name_;
};

class Router : public ::testing::Test {
 protected:
  // Logs every name the router hands it, and claims and answers only get_version.
  Router()
      : router_([this](Invocation& inv) {
          app_calls_.push_back(inv.name);
          if (inv.name != "get_version") return false;
          inv.respond(Json("1.0.13"));
          return true;
        }) {
    // Registered under the name window, so plugin:window|... names route to it.
    router_.add_plugin(window_);
  }

  // Every call here is answered before route returns, since out is read straight after. An
  // unanswered call becomes an Error.
  CommandOutcome call(const std::string& name, const Caller& caller) {
    std::optional<CommandOutcome> out;
    router_.route(Invocation{name, Json::object(), caller, [&](CommandOutcome o) { out = std::move(o); }});
    EXPECT_TRUE(out.has_value()) << name << " was not answered";
    return out ? *out : CommandOutcome(Error{"unanswered"});
  }

  std::shared_ptr<RecordingPlugin> window_ = std::make_shared<RecordingPlugin>("window");
  std::vector<std::string> app_calls_;
  CommandRouter router_;
};

TEST_F(Router, RemotePageReachesNothing) {
  const Caller remote{"main", false, 1};
  // app_calls_ stays empty, so a remote caller is refused before the app handler is even asked.
  EXPECT_FALSE(call("get_version", remote));
  EXPECT_FALSE(call("plugin:window|hide", remote));
  EXPECT_TRUE(app_calls_.empty());
  EXPECT_TRUE(window_->calls.empty());
}

TEST_F(Router, RoutesAllowedCalls) {
  auto version = call("get_version", kMainLocal);
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version.value(), "1.0.13");
  auto hide = call("plugin:window|hide", kMainLocal);
  ASSERT_TRUE(hide) << hide.error();
  EXPECT_EQ(window_->calls, std::vector<std::string>{"hide"});
}

TEST_F(Router, RefusedPluginCommandNeverReachesPlugin) {
  EXPECT_FALSE(call("plugin:window|show", kMainLocal));
  // An allowed name from another window label is refused before the plug-in sees it.
  EXPECT_FALSE(call("plugin:window|hide", Caller{"other", true, 2}));
  EXPECT_TRUE(window_->calls.empty());
}

TEST_F(Router, UnknownNamesAreNotFound) {
  // The app handler declines the miscased name, and the router turns any unclaimed name into
  // "Command <name> not found".
  EXPECT_EQ(call("get_Version", kMainLocal).error(), "Command get_Version not found");
  // Allowed by the capability but no such plug-in registered.
  EXPECT_EQ(call("plugin:menu|new", kMainLocal).error(), "Command plugin:menu|new not found");
}

}  // namespace
}  // namespace quorvane::shell
