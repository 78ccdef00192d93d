#pragma once

#include <filesystem>
#include <functional>

#include "support/result.h"

namespace quorvane::tunnel {

// Where the core and its files live. Each place is resolved when an operation needs it, so a
// place that cannot be resolved fails that operation with its own message. The application's
// places come from the platform; tests point them at temporary folders.
struct Places {
  std::function<Result<std::filesystem::path>()> resource_dir;
  std::function<Result<std::filesystem::path>()> config_dir;  // not created by resolving it
};

// The running application's places: the bundle's resources (macOS) or the build-time resource
// directory beside the executable (elsewhere), and the application configuration directory.
const Places& app_places();

// The application's resource directory, which holds the core in `bin`.
Result<std::filesystem::path> app_resource_dir();

}  // namespace quorvane::tunnel
