/*
 * Answers the front end's "restart" and "exit" commands by responding first and then calling the
 * application's callback. An empty callback is skipped. Any other command returns false.
 */
#include "shell/plugins/process_plugin.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "shell/plugins/plugin_args.h"
#include "support/log.h"

namespace quorvane::shell {
namespace {

const auto& logger() {
  static const auto instance = log::module("process");
  return instance;
}

}  // namespace

ProcessPlugin::ProcessPlugin(RestartFn restart, ExitFn exit)
    : restart_(std::move(restart)), exit_(std::move(exit)) {}

bool ProcessPlugin::handle(std::string_view command, const Json& args, const Caller& /*caller*/,
                           Responder respond) {
  // The answer goes out first: once the callback has asked the loop to end, it may be too late.
  if (command == "restart") {
    logger()->info("[process] restart requested");
    respond(Json(nullptr));
    if (restart_) restart_();
    return true;
  }
  if (command == "exit") {
    // Example: a code of 3000000000 is above the i32 maximum. The caller gets an "expected i32"
    // error, true is returned and exit_ is not called. Because of that range the cast below cannot
    // narrow.
    auto code = read_integer_arg(args, "code", command, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max(), "i32");
    if (!code) {
      respond(Error{code.error()});
      return true;
    }
    logger()->info("[process] exit requested with code {}", *code);
    respond(Json(nullptr));
    if (exit_) exit_(static_cast<int>(*code));
    return true;
  }
  return false;
}

}  // namespace quorvane::shell
