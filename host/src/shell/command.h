#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/result.h"

namespace quorvane::shell {

using Json = nlohmann::ordered_json;

// What a command answers: a JSON value (`null` for none) or the error text the front end receives.
using CommandOutcome = Result<Json>;

// Delivers one answer to the caller. May be called from any thread, exactly once.
using Responder = std::function<void(CommandOutcome)>;

// Who sent a call: the window it came from and whether its page is the embedded front end.
struct Caller {
  std::string window_label;
  bool local = false;
  int webview = 0;  // which web view's bridge sent it (0: none, e.g. tests)
};

// One call from the front end, as the command handler sees it.
struct Invocation {
  std::string name;
  Json args;  // always an object
  Caller caller;
  Responder respond;
};

// Returns false when the name is unknown; the call is then left unanswered for the bridge to refuse.
using CommandHandler = std::function<bool(Invocation&)>;

}  // namespace quorvane::shell
