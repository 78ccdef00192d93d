
/*
 * Registers the endpoint-service commands, all as tasks on the blocking pool. Each body goes
 * through with_manager. It looks up the EndpointManagerState registered in host_state and answers
 * with the state_not_managed refusal while none is registered. Otherwise it holds the state's lock
 * for the whole body, so two commands never use the manager at once. Answers are a URL string,
 * null, an array of endpoint JSON or the version-check JSON.
 */
#include "app/commands.h"
#include "app/context.h"
#include "service/endpoint_manager.h"
#include "shell/args.h"

namespace quorvane::app {
namespace {

using shell::CommandOutcome;
using shell::Json;

// Runs `body` with the manager while holding `EndpointManagerState`'s lock.
template <class Body>
CommandOutcome with_manager(std::string_view name, Body body) {
  // Read on every call, so a command issued before setup registers the state is refused rather
  // than failing later.
  service::EndpointManagerState* state = host_state().endpoints;
  if (!state) return state_not_managed(name, "state");
  auto manager = state->lock();
  return body(*manager);
}

}  // namespace

void register_service_commands(Dispatcher& d) {
  d.add("get_api_base_url", RunMode::kTask, [](const Json&, std::string_view name) {
    return with_manager(name, [](service::EndpointManager& m) -> CommandOutcome {
      auto url = m.get_best_endpoint_url();
      if (!url) return Error{service::kNoApiEndpoint};
      return Json(*url);
    });
  });
  d.add("report_api_failure", RunMode::kTask,
        [](const Json& args, std::string_view name) -> CommandOutcome {
          // The argument is read before the lock is taken, so a missing url is answered without
          // waiting on the manager.
          auto url = shell::read_arg<std::string>(args, "url", name);
          if (!url) return Error{url.error()};
          return with_manager(name, [&](service::EndpointManager& m) -> CommandOutcome {
            m.record_failure(*url);
            // Saved under the same lock as the record, so the written cache already holds this
            // failure.
            m.save_cache();
            return Json(nullptr);
          });
        });
  d.add("probe_endpoints", RunMode::kTask, [](const Json&, std::string_view name) {
    return with_manager(name, [](service::EndpointManager& m) -> CommandOutcome {
      m.probe_all();
      Json out = Json::array();
      for (const auto& e : m.endpoints())
        out.push_back(service::to_json(service::to_endpoint_status(e)));
      return out;
    });
  });
  d.add("get_endpoint_list", RunMode::kTask, [](const Json&, std::string_view name) {
    return with_manager(name, [](service::EndpointManager& m) -> CommandOutcome {
      Json out = Json::array();
      for (const auto& e : m.list_endpoints()) out.push_back(service::to_json(e));
      return out;
    });
  });
  d.add("refresh_remote_endpoints", RunMode::kTask, [](const Json&, std::string_view name) {
    return with_manager(name, [](service::EndpointManager& m) -> CommandOutcome {
      m.fetch_remote_list();
      return Json(nullptr);
    });
  });
  d.add("check_client_version", RunMode::kTask, [](const Json&, std::string_view name) {
    return with_manager(name, [](service::EndpointManager& m) -> CommandOutcome {
      auto result = m.check_platform_version(kVersion);
      if (!result) return Error{result.error()};
      return service::to_json(*result);
    });
  });
}

}  // namespace quorvane::app
