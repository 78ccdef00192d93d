/*
 * Sends each authorised call to its target and answers anything that no one recognises with a "not
 * found" error. Plug-in names go to the registered plug-in whose name matches, and other names go
 * to the application handler. Plug-ins are kept in a vector and searched linearly in registration
 * order.
 */
#include "shell/command_router.h"

#include <fmt/format.h>

#include <algorithm>

#include "shell/capability.h"

namespace quorvane::shell {
namespace {

CommandOutcome not_found(std::string_view name) {
  return Error{fmt::format("Command {} not found", name)};
}

}  // namespace

CommandRouter::CommandRouter(CommandHandler app_handler) : app_handler_(std::move(app_handler)) {}

// A null plug-in is ignored, and so is a duplicate: plugin() finds the earlier one with the same
// name, so the first registration wins.
void CommandRouter::add_plugin(std::shared_ptr<Plugin> plugin) {
  if (!plugin || this->plugin(plugin->name())) return;
  plugins_.push_back(std::move(plugin));
}

std::shared_ptr<Plugin> CommandRouter::plugin(std::string_view name) const {
  auto it = std::find_if(plugins_.begin(), plugins_.end(),
                         [&](const auto& p) { return p->name() == name; });
  return it == plugins_.end() ? nullptr : *it;
}

void CommandRouter::route(Invocation invocation) const {
  // Non-object args (array, null, number) are replaced by an empty object, so handlers can rely on
  // args being an object.
  if (!invocation.args.is_object()) invocation.args = Json::object();
  // Checked here as well, so a call that reaches route without going through the bridge still
  // meets the command authority.
  if (auto allowed = authorize(invocation.name, invocation.caller); !allowed) {
    invocation.respond(Error{allowed.error()});
    return;
  }
  if (auto parsed = parse_plugin_command(invocation.name)) {
    auto target = plugin(parsed->plugin);
    // A plug-in that returns false did not recognise the command and has not answered, so the
    // router answers it once here.
    if (!target || !target->handle(parsed->command, invocation.args, invocation.caller, invocation.respond)) {
      invocation.respond(not_found(invocation.name));
    }
    return;
  }
  // The handler may keep the responder for a task; answer only what it did not recognise.
  Responder respond = invocation.respond;
  // Both are copied before the call because the handler takes the invocation by reference and may
  // move the responder or name out of it.
  std::string name = invocation.name;
  if (!app_handler_ || !app_handler_(invocation)) respond(not_found(name));
}

}  // namespace quorvane::shell
