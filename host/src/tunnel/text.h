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

// write_whole_file into "<path>.tmp", then a rename onto `path`: a reader (or a run that starts
// after this one died) sees the old content or the new one, never a part.
Status replace_whole_file(const std::filesystem::path& path, std::string_view text);

// An IPv4 or IPv6 address in textual form with nothing before or after it.
bool is_ipv4(std::string_view text);
bool is_ipv6(std::string_view text);

// A dotted host name of at least `min_labels` labels: letters, digits and inner hyphens, at most
// 63 bytes a label and 253 in all, the last label not all digits (so "1.2.3" is not a name).
bool is_host_name(std::string_view text, std::size_t min_labels);

// What the host accepts where a server is named: an IP address ("[v6]" too) or a host name,
// one-word names such as "localhost" included.
bool is_host_or_address(std::string_view text);

}  // namespace quorvane::tunnel
