#pragma once

#include <QPointer>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shell/bridge.h"
#include "shell/plugin.h"

namespace quorvane::shell {

// Events from the host to the pages ("tray://toggle-connection", "updater://progress", ...).
// A page receives an event only while it has a listener for it, registered through the "event"
// plug-in's `listen`; so while no page listens, an event has no effect.
class EventHub final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(std::string_view command, const Json& args, const Caller& caller,
              Responder respond) override;

  void attach(Bridge* bridge);

  // Delivers `payload` to every page listening for `event`. Any thread.
  void emit_event(const std::string& event, const Json& payload);

  // Number of listeners for `event` (tests, diagnostics).
  std::size_t listener_count(const std::string& event) const;
  bool has_listener(const std::string& event, int webview) const;

 private:
  struct Listener {
    int webview = 0;
    std::string event;
  };

  CommandOutcome run(std::string_view command, const Json& args, const Caller& caller);
  void deliver(const std::string& event, const Json& payload, std::optional<std::string> target_label);

  mutable std::mutex mutex_;
  std::map<int, QPointer<Bridge>> bridges_;  // by web view id
  std::map<std::int64_t, Listener> listeners_;  // by listener id
  std::int64_t next_id_ = 1;
};

}  // namespace quorvane::shell
