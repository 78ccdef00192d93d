#pragma once

#include <filesystem>

#include "support/result.h"

namespace quorvane::paths {

// Per-application folders, named by the bundle identifier. On macOS they follow the platform's
// layout (Application Support, Logs); elsewhere the XDG data home.
Result<std::filesystem::path> app_data_dir();
Result<std::filesystem::path> app_config_dir();
Result<std::filesystem::path> app_log_dir();

}  // namespace quorvane::paths
