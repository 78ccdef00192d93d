#pragma once

#include "support/result.h"

namespace quorvane::app {

// Asks the force-update gate for this client version under `EndpointManagerState`'s lock and
// releases the lock before returning. Fails with the gate's text ("UPDATE_REQUIRED") while the
// release policy forces an update; passes before the endpoint state exists.
Status ask_release_gate();

}  // namespace quorvane::app
