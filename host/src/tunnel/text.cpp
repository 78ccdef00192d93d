/*
 * Formats errno values and any text for messages, writes a file in one pass or replaces it through
 * a temporary file and a rename, and checks whether text is an IP address or a host name.
 * replace_whole_file builds on write_whole_file, and both report failures as os_error_text
 * strings. is_host_or_address combines the inet_pton checks of is_address with the label scan of
 * is_host_name.
 */
#include "tunnel/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/process.h"

namespace quorvane::tunnel {
namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

bool is_address(std::string_view text, int family) {
  const std::string copy(text);
  if (copy.size() != std::strlen(copy.c_str())) return false;  // a NUL would end it early
  // The buffer is sized for in6_addr so that either family's result fits; only inet_pton's return
  // value is used.
  std::array<unsigned char, sizeof(in6_addr)> buffer{};
  return ::inet_pton(family, copy.c_str(), buffer.data()) == 1;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

std::string quoted_text(std::string_view text) {
  const std::string clean = support::decode_lossy(text);
  std::string out = "\"";
  for (const char c : clean) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Status write_whole_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error{os_error_text(errno)};
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried, and a short write only advances `done`, so the
    // loop ends when every byte is written or on a real error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved here because close can overwrite it.
      const int error = errno;
      ::close(fd);
      return Error{os_error_text(error)};
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed close also fails the write.
  if (::close(fd) != 0) return Error{os_error_text(errno)};
  return ok_status();
}

Status replace_whole_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  if (auto written = write_whole_file(temp, text); !written) return written;
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return Error{os_error_text(ec.value())};
  }
  return ok_status();
}

bool is_ipv4(std::string_view text) { return is_address(text, AF_INET); }

bool is_ipv6(std::string_view text) { return is_address(text, AF_INET6); }

bool is_host_name(std::string_view text, std::size_t min_labels) {
  // Empty text, or text over 253 bytes, fails before any label is scanned.
  if (text.empty() || text.size() > kMaxHostName) return false;
  std::size_t labels = 0;
  std::string_view last;
  std::string_view rest = text;
  while (true) {
    // For the last label find gives npos and substr takes the rest, so each pass peels one label.
    // "a..b" or a trailing dot yields an empty label and fails.
    const auto dot = rest.find('.');
    const auto label = rest.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!is_label_char(c)) return false;
    }
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // For "1.2.3" the last label "3" is all digits, so the text is rejected as a name and left to
  // the address checks.
  const bool numeric_last = last.find_first_not_of("0123456789") == std::string_view::npos;
  return labels >= min_labels && !numeric_last;
}

bool is_host_or_address(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    return is_ipv6(text.substr(1, text.size() - 2));
  }
  return is_ipv4(text) || is_ipv6(text) || is_host_name(text, 1);
}

}  // namespace quorvane::tunnel
