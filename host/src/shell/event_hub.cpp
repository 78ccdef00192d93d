/*
 * Keeps the event listeners that pages register and delivers events to those pages' bridges.
 * Listeners map an integer id to the registering web view and an event name, and attach indexes
 * bridges by web view id. listen, unlisten, emit and emit_to arrive as "plugin:event" commands and
 * are answered synchronously, while emit_event posts delivery to the main thread. A mutex guards
 * both maps. deliver collects the target bridges under the lock but calls them only after
 * releasing it.
 */
#include "shell/event_hub.h"

#include <set>

#include "shell/args.h"
#include "shell/runtime.h"

namespace quorvane::shell {

void EventHub::attach(Bridge* bridge) {
  std::lock_guard lock(mutex_);
  // A later bridge with the same web view id replaces the earlier one.
  bridges_[bridge->webview_id()] = bridge;
}

bool EventHub::handle(std::string_view command, const Json& args, const Caller& caller,
                      Responder respond) {
  // Unknown commands return false without answering, so the router can refuse them.
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
  respond(run(command, args, caller));
  return true;
}

CommandOutcome EventHub::run(std::string_view command, const Json& args, const Caller& caller) {
  const std::string full = "plugin:event|" + std::string(command);
  if (command == "unlisten") {
    auto id = read_arg<Json>(args, "eventId", full);
    if (!id) return Error{id.error()};
    if (!id->is_number_integer()) {
      return Error{"invalid args `eventId` for command `" + full + "`: expected an integer"};
    }
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(id->get<std::int64_t>());
    // Only the page that registered a listener may remove it.
    if (it != listeners_.end() && it->second.webview == caller.webview) listeners_.erase(it);
    return Json(nullptr);
  }

  auto event = read_arg<std::string>(args, "event", full);
  if (!event) return Error{event.error()};
  if (command == "listen") {
    std::lock_guard lock(mutex_);
    // next_id_ grows by one on each listen and unlisten never lowers it, so ids are not handed out
    // twice.
    std::int64_t id = next_id_++;
    listeners_[id] = Listener{caller.webview, *event};
    return Json(id);
  }

  // A missing payload is sent as null.
  Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
  std::optional<std::string> target;
  if (command == "emit_to") {
    auto t = read_arg<Json>(args, "target", full);
    if (!t) return Error{t.error()};
    if (t->is_string()) {
      target = t->get<std::string>();
    } else if (t->is_object() && t->contains("label") && (*t)["label"].is_string()) {
      target = (*t)["label"].get<std::string>();
    }
  }
  deliver(*event, payload, target);
  return Json(nullptr);
}

void EventHub::emit_event(const std::string& event, const Json& payload) {
  runtime::post_to_main([this, event, payload] { deliver(event, payload, std::nullopt); });
}

void EventHub::deliver(const std::string& event, const Json& payload,
                       std::optional<std::string> target_label) {
  std::vector<QPointer<Bridge>> targets;
  {
    std::lock_guard lock(mutex_);
    // A set, so a page with several listeners for the event still receives it once, in order of
    // web view id.
    std::set<int> listening;
    for (const auto& [id, l] : listeners_) {
      if (l.event == event) listening.insert(l.webview);
    }
    for (int webview : listening) {
      auto it = bridges_.find(webview);
      // A bridge that no longer exists (its pointer reads null) is skipped.
      if (it == bridges_.end() || !it->second) continue;
      if (target_label && it->second->window_label() != *target_label) continue;
      targets.push_back(it->second);
    }
  }
  // Sent after the lock is released. The pointer is checked again because the bridge may have been
  // destroyed since it was collected.
  for (auto& bridge : targets) {
    if (bridge) bridge->send_event(event, payload);
  }
}

// Counts listeners across all pages, so two listens from one page count twice.
std::size_t EventHub::listener_count(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, l] : listeners_) n += l.event == event ? 1 : 0;
  return n;
}

}  // namespace quorvane::shell

namespace quorvane::shell {

// True only if that very web view registered a listener for the event.
bool EventHub::has_listener(const std::string& event, int webview) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, l] : listeners_) {
    if (l.event == event && l.webview == webview) return true;
  }
  return false;
}

}  // namespace quorvane::shell
