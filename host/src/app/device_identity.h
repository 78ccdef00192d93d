#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quorvane::app {

// The machine's IOPlatformUUID from the output of `ioreg -rd1 -c IOPlatformExpertDevice`: the
// first line containing "IOPlatformUUID", its value after the last "=", without the surrounding
// quotes and white space.
Result<std::string> parse_platform_uuid(std::string_view ioreg_output);

// Runs `ioreg` (found on PATH) and parses its output.
Result<std::string> platform_uuid();

// The anonymised device id: SHA-256 over the UUID's bytes followed by the salt, first 16 bytes
// as lower-case hex in the groups 8-4-4-4-12.
std::string device_id_from_uuid(std::string_view uuid);

// Command bodies. Errors are the user-facing texts the front end shows.
Result<std::string> get_machine_id();
std::string get_hostname();
Result<std::string> get_log_path();
// One info record on the root target, the message `front_end_log_line(line)`.
void write_log(std::string_view line);

// Longest message a page can write through `write_log`, in bytes, before the truncation note.
inline constexpr std::size_t kMaxFrontEndLogLine = 8192;

// A page's log text as one record of the log file: control characters (C0, DEL, C1) written as
// the escapes "\n", "\r", "\t" or "\u00XX", so a page can neither start a forged record nor
// send terminal controls; cut after kMaxFrontEndLogLine bytes (never inside a character or an
// escape) with a note of how many bytes of the text were left out. Other text stays as it is.
std::string front_end_log_line(std::string_view line);

// The host name as answered: "Desktop" when the system gave none or one that is not valid UTF-8;
// otherwise the name unchanged, even when empty.
std::string hostname_or_fallback(std::optional<std::string_view> system_name);

}  // namespace quorvane::app
