#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quorvane::tunnel {

// The operating system's text for an errno value, in the form the host shows inside its messages:
// "No such file or directory (os error 2)".
std::string os_error_text(int error);

// A text in double quotes with backslashes, double quotes and control characters escaped (invalid
// UTF-8 replaced), so that a path or an entry shown in a message cannot break its line.
std::string quoted_text(std::string_view text);

// Writes `text` as the whole content of `path` (created 0644 or truncated); the error is the
// operating system's text.
Status write_whole_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quorvane::tunnel
