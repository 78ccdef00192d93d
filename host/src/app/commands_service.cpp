#include "app/commands.h"

namespace quorvane::app {

void register_service_commands(Dispatcher& /*table*/) {}

}  // namespace quorvane::app
