#include "app/commands.h"

namespace quorvane::app {

void register_tunnel_commands(Dispatcher& /*table*/) {}

}  // namespace quorvane::app
