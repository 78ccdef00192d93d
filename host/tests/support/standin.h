// Shared by the stand-ins for the macOS tools (networksetup, route, pfctl) and the core.
//   QUORVANE_STANDIN_STATE  directory holding their state and knob files
//                           (default: <tmp>/quorvane-standins-<uid>)
//   QUORVANE_STANDIN_TRACE  file to which every invocation appends one JSON line:
//                           {"argv":[...],"start_ns":..,"end_ns":..} (monotonic clock)
// A knob is a file in the state directory; tests create and remove them to fault the tools.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::standin {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline fs::path state_dir() {
  const char* dir = std::getenv("QUORVANE_STANDIN_STATE");
  fs::path path =
      dir != nullptr && *dir != '\0'
          ? fs::path(dir)
          : fs::temp_directory_path() / ("quorvane-standins-" + std::to_string(::getuid()));
  std::error_code ignored;
  fs::create_directories(path, ignored);
  return path;
}

inline bool knob(std::string_view name) { return fs::exists(state_dir() / std::string(name)); }

inline long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Records one invocation when QUORVANE_STANDIN_TRACE is set; call record() before exiting.
class Trace {
 public:
  Trace(int argc, char** argv) : start_(monotonic_ns()) {
    for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  }
  void record() const {
    const char* file = std::getenv("QUORVANE_STANDIN_TRACE");
    if (file == nullptr || *file == '\0') return;
    Json line{{"argv", argv_}, {"start_ns", start_}, {"end_ns", monotonic_ns()}};
    const std::string text = line.dump() + "\n";
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());  // one append: lines never interleave
    ::close(fd);
  }

 private:
  long long start_;
  std::vector<std::string> argv_;
};

// A JSON state file read and written under an exclusive lock, so that concurrent invocations
// of a tool see each other's changes whole.
class StateFile {
 public:
  StateFile(std::string_view name, Json defaults)
      : path_(state_dir() / (std::string(name) + ".json")) {
    lock_fd_ = ::open((path_.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    std::ifstream in(path_);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      data_ = Json::parse(text.str(), nullptr, false);
    }
    if (!data_.is_object()) data_ = std::move(defaults);
  }
  ~StateFile() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  Json& data() { return data_; }

  void save() const {
    const fs::path temp = path_.string() + ".tmp";
    {
      std::ofstream out(temp, std::ios::trunc);
      out << data_.dump(2) << "\n";
    }
    fs::rename(temp, path_);
  }

 private:
  fs::path path_;
  int lock_fd_ = -1;
  Json data_;
};

// Ends the process after recording the invocation.
[[noreturn]] inline void finish(const Trace& trace, int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  trace.record();
  std::exit(code);
}

}  // namespace quorvane::standin
