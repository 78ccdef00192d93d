#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/endpoint.h"
#include "service/pending_update.h"
#include "shell/command.h"
#include "shell/updater/updater.h"
#include "support/result.h"

namespace quorvane::service {

class EndpointManagerState;

inline constexpr char kNoUpdateEndpoint[] = "没有可用的更新端点";
inline constexpr char kNoPendingUpdate[] = "没有待安装的更新，请先检查更新";
inline constexpr char kUpdaterProgressEvent[] = "updater://progress";

// The updater URL of one API base: "{base}/updater/darwin/aarch64/{version}" with every trailing
// "/" of the base removed; nullopt when the result does not parse as a URL.
std::optional<std::string> updater_endpoint_url(const EndpointInfo& endpoint,
                                                std::string_view current_version);

// The updater plug-in's builder over the compiled-in configuration; an error when there is none.
using UpdaterFactory = std::function<Result<shell::UpdaterBuilder>()>;

// What an install needs from the rest of the application.
struct InstallHooks {
  std::function<void(const shell::Json& progress)> emit_progress;  // "updater://progress"
  std::function<void()> cleanup_before_exit;
  std::function<Result<std::filesystem::path>()> bundle_path;
};

// `check_app_update`: AppUpdateInfo as JSON, or null when nothing newer is published.
shell::CommandOutcome check_app_update(EndpointManagerState& endpoints, PendingUpdate& pending,
                                       const UpdaterFactory& make_updater,
                                       std::string_view current_version);

// `install_app_update`: null once the package is installed.
shell::CommandOutcome install_app_update(PendingUpdate& pending, const UpdaterFactory& make_updater,
                                         const InstallHooks& hooks);

}  // namespace quorvane::service
