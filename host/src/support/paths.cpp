/*
 * Builds the application's data, config and log directory paths from environment variables without
 * touching the file system. On macOS every path sits under HOME's Library folder, with config
 * sharing the data folder; elsewhere data and config come from the XDG variables with
 * HOME-relative fallbacks, and logs go in a "logs" folder inside the data directory. Every error
 * comes from home_dir.
 */
#include "support/paths.h"

#include <cstdlib>
#include <string>

namespace quorvane::paths {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBundleId = "com.quorvane.desktop";

Result<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error{"unable to determine the home directory: HOME is not set"};
  }
  return fs::path(home);
}

#ifndef __APPLE__
// An XDG base directory from its variable; relative values are invalid and ignored.
Result<fs::path> xdg_dir(const char* variable, const char* home_relative_default) {
  const char* value = std::getenv(variable);
  // With XDG_DATA_HOME set to a relative value such as "data", the value is skipped and
  // HOME/.local/share is used instead.
  if (value != nullptr && *value != '\0' && fs::path(value).is_absolute()) return fs::path(value);
  auto home = home_dir();
  if (!home) return home;
  return *home / home_relative_default;
}
#endif

}  // namespace

#ifdef __APPLE__

Result<fs::path> app_data_dir() {
  auto home = home_dir();
  if (!home) return home;
  return *home / "Library" / "Application Support" / kBundleId;
}

Result<fs::path> app_config_dir() { return app_data_dir(); }

Result<fs::path> app_log_dir() {
  auto home = home_dir();
  if (!home) return home;
  return *home / "Library" / "Logs" / kBundleId;
}

#else

Result<fs::path> app_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kBundleId;
}

Result<fs::path> app_config_dir() {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / kBundleId;
}

Result<fs::path> app_log_dir() {
  auto data = app_data_dir();
  if (!data) return data;
  return *data / "logs";
}

#endif

}  // namespace quorvane::paths
