/*
 * Runs a child program synchronously under one overall deadline and turns the bytes it prints into
 * well-formed UTF-8. run_process resolves the executable, starts it, feeds and closes standard
 * input, waits, then collects the exit status and both output streams. Starting and finishing
 * share one QDeadlineTimer, so time spent starting shortens the wait for the end. decode_lossy
 * validates each sequence with classify and emits replacements through append_utf8.
 * decode_lossy_trimmed relies on that output being well-formed, which lets decode_at read code
 * points without checking them.
 */
#include "support/process.h"

#include <fmt/format.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quorvane::support {
namespace {

// After a kill the child is reaped; it cannot ignore SIGKILL, so this is only a safety net.
constexpr int kKillGraceMs = 5'000;
constexpr char32_t kReplacement = 0xFFFD;

std::string not_found_text() {
  return fmt::format("{} (os error {})", std::strerror(ENOENT), ENOENT);
}

// Clamps to 0 once the deadline has passed, so a late wait returns at once instead of passing a
// negative value, which Qt's wait calls take as no time limit.
int remaining_ms(const QDeadlineTimer& deadline) {
  return static_cast<int>(std::max<qint64>(0, deadline.remainingTime()));
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed sequence a lead byte starts and the allowed range of its second
// byte (the Unicode table of well-formed UTF-8); 0 for a byte that cannot start one.
struct Lead {
  int length;
  std::uint8_t second_low;
  std::uint8_t second_high;
};

Lead classify(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point of well-formed UTF-8 starting at `at`; returns its byte length.
int decode_at(std::string_view text, std::size_t at, char32_t& cp) {
  const auto b = static_cast<std::uint8_t>(text[at]);
  // Takes the length from the lead byte alone; this holds only because decode_lossy already made
  // the text well-formed.
  const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (int i = 1; i < length; ++i)
    cp = (cp << 6) | (static_cast<std::uint8_t>(text[at + i]) & 0x3F);
  return length;
}

}  // namespace

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout, std::string_view stdin_data) {
  // A bare name is looked up on PATH as it is now (tests and callers may change it).
  const QString executable = program.find('/') != std::string::npos
                                 ? QString::fromStdString(program)
                                 : QStandardPaths::findExecutable(QString::fromStdString(program));
  // A bare name not found on PATH yields an empty path and the ENOENT text, without any attempt to
  // start it.
  if (executable.isEmpty()) return Error{not_found_text()};

  QStringList arguments;
  arguments.reserve(static_cast<qsizetype>(args.size()));
  for (const auto& arg : args) arguments.append(QString::fromStdString(arg));

  QProcess process;
  process.setProgram(executable);
  process.setArguments(arguments);
  // Qt 6.4 resets errorString() once waitForStarted() fails; keep the first text it reported.
  QString start_error;
  QObject::connect(&process, &QProcess::errorOccurred, [&](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart && start_error.isEmpty()) {
      start_error = process.errorString();
    }
  });

  const QDeadlineTimer deadline(timeout.count());
  process.start();
  if (!process.waitForStarted(remaining_ms(deadline))) {
    // A child still starting when the deadline ran out is treated as a timeout and killed; a start
    // failure instead leaves the process NotRunning.
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(kKillGraceMs);
      return Error{fmt::format("timed out after {} ms", timeout.count())};
    }
    if (start_error.isEmpty()) start_error = process.errorString();
    return Error{start_error.toStdString()};
  }

  if (!stdin_data.empty()) {
    process.write(stdin_data.data(), static_cast<qint64>(stdin_data.size()));
  }
  // The child sees end of input once the data is written.
  process.closeWriteChannel();

  // A false wait with the process already stopped means it ended just in time, so its output is
  // still collected.
  if (!process.waitForFinished(remaining_ms(deadline)) && process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(kKillGraceMs);
    return Error{fmt::format("timed out after {} ms", timeout.count())};
  }

  ProcessOutput output;
  // A crash exit gives -1 whatever exit code Qt reports.
  output.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  output.std_out = process.readAllStandardOutput().toStdString();
  output.std_err = process.readAllStandardError().toStdString();
  return output;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Lead lead = classify(static_cast<std::uint8_t>(bytes[i]));
    if (lead.length == 0) {
      append_utf8(kReplacement, out);
      ++i;
      continue;
    }
    int valid = 1;
    // Checks continuation bytes one at a time. Only the second byte has a lead-specific range;
    // later ones take 0x80..0xBF. The loop stops at the end of input, leaving a truncated sequence
    // short.
    while (valid < lead.length && i + valid < bytes.size()) {
      const auto c = static_cast<std::uint8_t>(bytes[i + valid]);
      const std::uint8_t low = valid == 1 ? lead.second_low : 0x80;
      const std::uint8_t high = valid == 1 ? lead.second_high : 0xBF;
      if (c < low || c > high) break;
      ++valid;
    }
    // Example: E2 82 41 has lead E2 (length 3) and a valid second byte 82, but 41 is no
    // continuation, so valid is 2. One U+FFFD replaces E2 82, i moves on by 2, and 41 is copied as
    // 'A'.
    if (valid == lead.length) {
      out.append(bytes.substr(i, valid));
    } else {
      // The longest valid prefix of a sequence becomes one replacement character.
      append_utf8(kReplacement, out);
    }
    // valid is at least 1, so the loop always advances.
    i += valid;
  }
  return out;
}

std::string decode_lossy_trimmed(std::string_view bytes) {
  const std::string text = decode_lossy(bytes);
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const int length = decode_at(text, begin, cp);
    if (!is_white_space(cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    decode_at(text, start, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  // Input made only of white space leaves end equal to begin and gives an empty string.
  return text.substr(begin, end - begin);
}

}  // namespace quorvane::support
