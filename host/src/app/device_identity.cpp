/*
 * Derives the machine's anonymised device id and answers the other device commands. platform_uuid
 * runs ioreg and hands its output to parse_platform_uuid. device_id_from_uuid then hashes that
 * UUID with a fixed salt into a UUID-shaped string. The remaining functions give the host name
 * with a fallback and the log file path. They also write a page's text to the root log after
 * front_end_log_line has escaped and cut it.
 */
#include "app/device_identity.h"

#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "support/log.h"
#include "support/paths.h"
#include "support/process.h"

namespace quorvane::app {
namespace {

// Part of every device id: changing it makes the service see every machine as a new device.
constexpr std::string_view kDeviceIdSalt = "vuvodev-unit-pepperx";
constexpr std::string_view kUuidKey = "IOPlatformUUID";
constexpr std::string_view kFallbackHostname = "Desktop";
constexpr std::string_view kLogFileName = "tervanox.log";
// The timeout passed to run_process for the ioreg call, 10 s.
constexpr std::chrono::milliseconds kIoregTimeout{10'000};
// 8-4-4-4-12 hex digits: byte counts of the groups.
constexpr std::array<int, 5> kGroupBytes = {4, 2, 2, 2, 6};
constexpr std::size_t kHostNameBufferSize = 256;

constexpr std::string_view kTrimmed = " \t\r\n\v\f\"";

// Strips white space and double quotes at both ends: `  "ABC-1"` becomes `ABC-1`, and a value made
// only of those characters becomes empty.
std::string_view trim_value(std::string_view value) {
  const auto begin = value.find_first_not_of(kTrimmed);
  if (begin == std::string_view::npos) return {};
  const auto end = value.find_last_not_of(kTrimmed);
  return value.substr(begin, end - begin + 1);
}

}  // namespace

Result<std::string> parse_platform_uuid(std::string_view ioreg_output) {
  std::size_t line_start = 0;
  while (line_start < ioreg_output.size()) {
    std::size_t line_end = ioreg_output.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = ioreg_output.size();
    const std::string_view line = ioreg_output.substr(line_start, line_end - line_start);
    // After the last line this passes the end of the text and the loop stops.
    line_start = line_end + 1;
    if (line.find(kUuidKey) == std::string_view::npos) continue;
    const auto equals = line.rfind('=');
    const std::string_view value =
        trim_value(equals == std::string_view::npos ? std::string_view{} : line.substr(equals + 1));
    // The first line with the key decides: an empty value or a missing '=' is an error, and later
    // lines are not tried.
    if (value.empty()) return Error{"IOPlatformUUID has no value in the ioreg output"};
    return std::string(value);
  }
  return Error{"no IOPlatformUUID found in the ioreg output"};
}

Result<std::string> platform_uuid() {
  auto output =
      support::run_process("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"}, kIoregTimeout);
  if (!output) return Error{output.error()};
  // A nonzero exit is reported with its code and the decoded, trimmed stderr.
  if (!output->success()) {
    return Error{fmt::format("ioreg exited with status {}: {}", output->exit_code,
                             support::decode_lossy_trimmed(output->std_err))};
  }
  return parse_platform_uuid(output->std_out);
}

std::string device_id_from_uuid(std::string_view uuid) {
  // Idempotent and thread-safe; hashing needs no randomness, so its outcome does not matter here.
  static const int sodium_ready = sodium_init();
  static_cast<void>(sodium_ready);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(uuid.data()),
                            uuid.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kDeviceIdSalt.data()),
                            kDeviceIdSalt.size());
  crypto_hash_sha256_final(&state, digest.data());

  std::string id;
  std::size_t at = 0;
  // Each byte becomes two lower-case hex digits, and the groups are joined by dashes: bytes 0-3,
  // 4-5, 6-7, 8-9 and 10-15.
  for (const int group : kGroupBytes) {
    if (!id.empty()) id += '-';
    for (int i = 0; i < group; ++i) id += fmt::format("{:02x}", digest[at++]);
  }
  return id;
}

Result<std::string> get_machine_id() {
  const auto uuid = platform_uuid();
  if (!uuid) return Error{fmt::format("获取机器ID失败: {}", uuid.error())};
  return device_id_from_uuid(*uuid);
}

std::string hostname_or_fallback(std::optional<std::string_view> system_name) {
  if (!system_name) return std::string(kFallbackHostname);
  // A name that lossy decoding alters is treated as not valid UTF-8 and replaced.
  if (support::decode_lossy(*system_name) != *system_name) return std::string(kFallbackHostname);
  return std::string(*system_name);
}

std::string get_hostname() {
  std::array<char, kHostNameBufferSize> buffer{};
  // A failed gethostname call also answers the fallback name.
  if (::gethostname(buffer.data(), buffer.size()) != 0) return hostname_or_fallback(std::nullopt);
  buffer.back() = '\0';  // a truncated name need not be terminated
  return hostname_or_fallback(std::string_view(buffer.data()));
}

Result<std::string> get_log_path() {
  const auto dir = paths::app_log_dir();
  if (!dir) return Error{fmt::format("获取日志目录失败: {}", dir.error())};
  return support::decode_lossy((*dir / kLogFileName).string());
}

std::string front_end_log_line(std::string_view line) {
  std::string out;
  // Reserves at most the limit; escapes can make the output longer than the input.
  out.reserve(std::min(line.size(), kMaxFrontEndLogLine));
  std::size_t i = 0;
  while (i < line.size()) {
    const auto byte = static_cast<unsigned char>(line[i]);
    std::size_t length = 1;
    std::string piece;
    if (byte == '\n') {
      piece = "\\n";
    } else if (byte == '\r') {
      piece = "\\r";
    } else if (byte == '\t') {
      piece = "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      piece = fmt::format("\\u{:04x}", byte);
    } else if (byte == 0xC2 && i + 1 < line.size() &&
               static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      piece = fmt::format("\\u{:04x}", static_cast<unsigned char>(line[i + 1]));
      length = 2;
    } else {
      // A whole UTF-8 sequence (the bridge's text is valid UTF-8), so a cut never splits one.
      if (byte >= 0xF0) {
        length = 4;
      } else if (byte >= 0xE0) {
        length = 3;
      } else if (byte >= 0xC0) {
        length = 2;
      }
      // A multi-byte lead near the end is clamped to the bytes that remain; continuation and other
      // bytes below 0xC0 keep length 1.
      length = std::min(length, line.size() - i);
      piece.assign(line.substr(i, length));
    }
    // The check comes before appending, so an escape or a sequence is never split. For example,
    // 9000 ASCII bytes keep 8192 and note 808 more bytes. The note itself is added beyond the
    // limit.
    if (out.size() + piece.size() > kMaxFrontEndLogLine) {
      out += fmt::format(" [{} more bytes left out]", line.size() - i);
      break;
    }
    out += piece;
    i += length;
  }
  return out;
}

void write_log(std::string_view line) {
  const std::string message = front_end_log_line(line);
  // Not a format string: braces in the front end's text stay as they are.
  log::root()->log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace quorvane::app
