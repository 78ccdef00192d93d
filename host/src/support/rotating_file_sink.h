#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quorvane::log {

struct RotationPolicy {
  std::filesystem::path directory;
  std::string stem;
  std::size_t max_bytes = 0;
  std::size_t keep_rotated = 0;
};

// Appends records to "<stem>.log" in the directory. A record that would take the file past
// max_bytes first moves the file aside as "<stem>_<UTC yyyy-mm-dd_hh-mm-ss>[_N].log" and starts a
// fresh one; then only the newest keep_rotated rotated files are kept. A record larger than the
// cap still goes whole into a fresh file. I/O failures are reported on standard error and never
// thrown: the logger must not take the host down.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Creates the directory if needed and opens the current file for appending.
  static Result<std::shared_ptr<RotatingFileSink>> open(RotationPolicy policy);

  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;
  ~RotatingFileSink() override;

  std::filesystem::path current_path() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  explicit RotatingFileSink(RotationPolicy policy);

  // Opens (or reopens) the current file; the error text on failure.
  Status open_current();
  void close_current();
  void rotate(std::chrono::system_clock::time_point when);
  void remove_old_rotated();
  void report(std::string_view what);

  RotationPolicy policy_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
  bool reported_ = false;  // one complaint per run of failures, not one per record
};

// "<stem>_YYYY-MM-DD_hh-mm-ss*.log": the only files the rotation ever deletes.
bool is_rotated_name(std::string_view file_name, std::string_view stem);

// "<stem>_YYYY-MM-DD_hh-mm-ss.log" for the UTC time, with "_<suffix>" before ".log" when > 0.
std::string rotated_name(std::string_view stem, std::chrono::system_clock::time_point when,
                         int suffix = 0);

}  // namespace quorvane::log
