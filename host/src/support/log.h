#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quorvane::log {

inline constexpr std::string_view kRootTarget = "tervanox_desktop_lib";
inline constexpr std::size_t kMaxFileBytes = 5'242'880;

struct Config {
  std::filesystem::path directory;  // the application log directory
  std::string stem = "tervanox";    // current file is <stem>.log
  std::size_t max_bytes = kMaxFileBytes;
  std::size_t keep_rotated = 2;
  bool to_stdout = true;
};

// Sets up the one logger of the process: standard output, then the capped file, info filter,
// UTC "[date][time][target][LEVEL] message" lines. Loggers taken before this call start
// writing to the sinks once it returns.
Status init(const Config& config);

// Drops the sinks again (tests, process exit).
void shutdown();

// "tervanox_desktop_lib"
std::shared_ptr<spdlog::logger> root();
// "tervanox_desktop_lib::<name>"
std::shared_ptr<spdlog::logger> module(std::string_view name);

}  // namespace quorvane::log
