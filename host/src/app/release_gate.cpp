#include "app/release_gate.h"

#include "app/commands.h"
#include "app/context.h"
#include "service/endpoint_manager.h"

namespace quorvane::app {

Status ask_release_gate() {
  service::EndpointManagerState* state = host_state().endpoints;
  if (!state) return ok_status();
  // The lock is released when `manager` goes out of scope, before the caller's own work.
  auto manager = state->lock();
  return manager->ensure_cached_version_allowed(kVersion);
}

}  // namespace quorvane::app
