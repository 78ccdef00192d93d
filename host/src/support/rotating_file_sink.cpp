/*
 * Implements a size-capped log file sink: each record is formatted, appended and flushed. A record
 * that would pass the cap first moves the current file aside under a UTC time-stamped name and
 * starts a new one. sink_it_ calls rotate, which renames the file, reopens it through open_current
 * and prunes with remove_old_rotated. Only names accepted by is_rotated_name are listed, ordered
 * and deleted. spdlog's base_sink holds its mutex around sink_it_ and flush_, so the file, size
 * and report flag change one record at a time.
 */
#include "support/rotating_file_sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace quorvane::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtension = ".log";
// "YYYY-MM-DD_hh-mm-ss"
constexpr std::string_view kStampShape = "dddd-dd-dd_dd-dd-dd";
// Same-second rotations get "_1", "_2", ...; past this something is badly wrong.
constexpr int kMaxSuffix = 10'000;

std::string current_name(std::string_view stem) { return fmt::format("{}{}", stem, kExtension); }

// Order of rotation: time stamp first, then the numeric "_N" a same-second rotation added.
struct RotatedFile {
  std::string stamp;
  long long suffix = 0;
  std::string name;

  bool operator<(const RotatedFile& other) const {
    return std::tie(stamp, suffix, name) < std::tie(other.stamp, other.suffix, other.name);
  }
};

RotatedFile describe_rotated(const std::string& name, std::string_view stem) {
  RotatedFile file;
  file.name = name;
  // The stamp starts right after "<stem>_". With stem "app" it starts at 4, and rest is what lies
  // between the 19-character stamp and ".log": "_3" gives suffix 3, and an empty rest gives 0.
  const std::size_t stamp_at = stem.size() + 1;
  file.stamp = name.substr(stamp_at, kStampShape.size());
  const std::string_view rest = std::string_view(name).substr(
      stamp_at + kStampShape.size(),
      name.size() - stamp_at - kStampShape.size() - kExtension.size());
  // A tail that is not "_" followed only by digits, or that overflows long long, leaves suffix 0.
  if (rest.size() > 1 && rest.front() == '_') {
    const auto digits = rest.substr(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size()) file.suffix = value;
  }
  return file;
}

std::vector<RotatedFile> list_rotated(const RotationPolicy& policy) {
  std::vector<RotatedFile> rotated;
  std::error_code ec;
  // A missing or unreadable directory, or an error while iterating, ends the listing quietly with
  // what was found so far.
  for (fs::directory_iterator it(policy.directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_rotated_name(name, policy.stem)) rotated.push_back(describe_rotated(name, policy.stem));
  }
  return rotated;
}

int next_suffix(const RotationPolicy& policy, std::chrono::system_clock::time_point when) {
  // Past the highest suffix of the same second: a lower one freed by the pruning would make the
  // newest file sort as the oldest and be the next one deleted.
  const std::string stamp =
      rotated_name(policy.stem, when).substr(policy.stem.size() + 1, kStampShape.size());
  // Starts at -1, so a second with no rotated file yet gets suffix 0, which rotated_name writes
  // without any "_N". The result never exceeds kMaxSuffix.
  long long highest = -1;
  for (const auto& file : list_rotated(policy)) {
    if (file.stamp == stamp) highest = std::max(highest, file.suffix);
  }
  return static_cast<int>(std::min<long long>(highest + 1, kMaxSuffix));
}

}  // namespace

bool is_rotated_name(std::string_view file_name, std::string_view stem) {
  const std::size_t stamp_at = stem.size() + 1;
  if (file_name.size() < stamp_at + kStampShape.size() + kExtension.size()) return false;
  if (file_name.substr(0, stem.size()) != stem || file_name[stem.size()] != '_') return false;
  if (file_name.substr(file_name.size() - kExtension.size()) != kExtension) return false;
  for (std::size_t i = 0; i < kStampShape.size(); ++i) {
    const char c = file_name[stamp_at + i];
    const bool fits = kStampShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                                            : c == kStampShape[i];
    if (!fits) return false;
  }
  return true;
}

std::string rotated_name(std::string_view stem, std::chrono::system_clock::time_point when,
                         int suffix) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Zero-padded fixed-width fields make the stamps sort by time as plain strings, which
  // RotatedFile's ordering depends on.
  std::string name = fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", stem, utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (suffix > 0) name += fmt::format("_{}", suffix);
  name += kExtension;
  return name;
}

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(RotationPolicy policy) {
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(policy)));
  const Status opened = sink->open_current();
  if (!opened) return Error{opened.error()};
  return sink;
}

RotatingFileSink::RotatingFileSink(RotationPolicy policy) : policy_(std::move(policy)) {}

RotatingFileSink::~RotatingFileSink() { close_current(); }

fs::path RotatingFileSink::current_path() const {
  return policy_.directory / current_name(policy_.stem);
}

Status RotatingFileSink::open_current() {
  close_current();
  std::error_code ec;
  fs::create_directories(policy_.directory, ec);
  if (ec) {
    return Error{fmt::format("cannot create log directory {}: {}", policy_.directory.string(),
                             ec.message())};
  }
  const fs::path path = current_path();
  // Close-on-exec: the host's child programs (the core above all) must not hold the log open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Error{fmt::format("cannot open log file {}: {}", path.string(), std::strerror(errno))};
  }
  // The descriptor already appends and closes on exec; fdopen only wraps it for buffered writes.
  // On failure the descriptor is closed here, since nothing else owns it.
  file_ = ::fdopen(fd, "a");
  if (file_ == nullptr) {
    const int saved = errno;
    ::close(fd);
    return Error{fmt::format("cannot open log file {}: {}", path.string(), std::strerror(saved))};
  }
  const auto existing = fs::file_size(path, ec);
  // Counting continues from the file's existing size, so the cap holds across restarts. If the
  // size cannot be read, counting starts at 0.
  size_ = ec ? 0 : static_cast<std::size_t>(existing);
  return ok_status();
}

void RotatingFileSink::close_current() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);

  if (file_ == nullptr) {
    // An earlier open failed: try again, the directory may be back.
    const Status reopened = open_current();
    if (!reopened) return report(reopened.error());
  }
  // The size_ > 0 test lets an oversized record go whole into an empty file instead of rotating an
  // empty file. Example: with cap 100, size 90 and a 20-byte record, the file rotates first. At
  // size 0, a 150-byte record is written as is.
  if (size_ > 0 && size_ + formatted.size() > policy_.max_bytes) rotate(msg.time);
  // rotate may leave no file open when reopening fails; the record is then dropped.
  if (file_ == nullptr) return;

  const std::size_t written = std::fwrite(formatted.data(), 1, formatted.size(), file_);
  size_ += written;
  // Flushed per record so a crash keeps everything logged before it.
  if (written != formatted.size() || std::fflush(file_) != 0) {
    return report(
        fmt::format("cannot write log file {}: {}", current_path().string(), std::strerror(errno)));
  }
  // A successful write ends the run of failures, so the next failure is reported again.
  reported_ = false;
}

void RotatingFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

void RotatingFileSink::rotate(std::chrono::system_clock::time_point when) {
  close_current();
  const fs::path current = current_path();
  std::error_code ec;
  fs::path target;
  for (int suffix = next_suffix(policy_, when); suffix <= kMaxSuffix; ++suffix) {
    target = policy_.directory / rotated_name(policy_.stem, when, suffix);
    // symlink_status makes a dangling link count as taken, so it is not chosen as the target.
    if (!fs::exists(fs::symlink_status(target, ec))) break;
  }
  fs::rename(current, target, ec);
  std::error_code missing;
  // A failed rename with the current file already gone is not reported; the reopen below simply
  // creates a fresh file.
  if (ec && fs::exists(current, missing)) {
    // Keep appending to the full file rather than truncating it: no record is lost.
    report(fmt::format("cannot rotate log file {}: {}", current.string(), ec.message()));
    if (const Status reopened = open_current(); !reopened) report(reopened.error());
    return;
  }
  if (const Status reopened = open_current(); !reopened) return report(reopened.error());
  remove_old_rotated();
}

void RotatingFileSink::remove_old_rotated() {
  std::vector<RotatedFile> rotated = list_rotated(policy_);
  std::error_code ec;
  if (rotated.size() <= policy_.keep_rotated) return;
  // Sorting puts the oldest first, so the first excess entries are removed. Example: keep_rotated
  // 2 with five rotated files removes the three oldest.
  std::sort(rotated.begin(), rotated.end());
  const std::size_t excess = rotated.size() - policy_.keep_rotated;
  for (std::size_t i = 0; i < excess; ++i) {
    fs::remove(policy_.directory / rotated[i].name, ec);
    if (ec) report(fmt::format("cannot remove old log file {}: {}", rotated[i].name, ec.message()));
  }
}

void RotatingFileSink::report(std::string_view what) {
  // Only the first complaint of a run reaches standard error; sink_it_ clears the flag after a
  // successful write.
  if (reported_) return;
  reported_ = true;
  fmt::print(stderr, "log: {}\n", what);
}

}  // namespace quorvane::log
