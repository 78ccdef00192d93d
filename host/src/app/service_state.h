#pragma once

#include "support/result.h"

namespace quorvane::app {

// Setup steps of the service subsystem: resolves the application data directory, registers
// `EndpointManagerState` (on endpoint_cache.json there) and `PendingUpdate` in `host_state()`,
// and spawns the endpoint start-up task without waiting for it. Fails with
// "Failed to get app data dir" when that directory cannot be resolved.
Status register_endpoint_state();

}  // namespace quorvane::app
