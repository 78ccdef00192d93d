#include "app/service_state.h"

#include "app/commands.h"
#include "service/endpoint_manager.h"
#include "service/pending_update.h"
#include "shell/runtime.h"
#include "support/log.h"
#include "support/paths.h"

namespace quorvane::app {
namespace {

const auto& logger() {
  static auto l = log::module("setup");
  return l;
}

constexpr char kCacheFileName[] = "endpoint_cache.json";

}  // namespace

Status register_endpoint_state() {
  if (host_state().endpoints) return ok_status();  // once per process
  auto data_dir = paths::app_data_dir();
  if (!data_dir) return Error{"Failed to get app data dir"};
  // Registered once and never freed: detached tasks may still hold them while the process exits.
  auto* endpoints =
      new service::EndpointManagerState(service::EndpointManager(*data_dir / kCacheFileName));
  auto* pending = new service::PendingUpdate();
  host_state().endpoints = endpoints;
  host_state().pending_update = pending;
  // It holds the endpoint lock across its network I/O: a blocking job, not a worker's.
  shell::runtime::spawn_blocking([endpoints] {
    service::endpoint_init_task(*endpoints);
    logger()->info("[endpoint_manager] start-up task finished");
  });
  return ok_status();
}

}  // namespace quorvane::app
