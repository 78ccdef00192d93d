#pragma once

// Helpers shared by the service suites: a scratch directory and a manager wired to a stand-in.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "service/endpoint_manager.h"
#include "support/service/service_standin.h"

namespace quorvane::testing {

// A fresh directory under the system's temp folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quorvane-service-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path cache() const { return path_ / "data" / "endpoint_cache.json"; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Settings that send every service request of the manager to `standin` and verify with the
// test key: the default endpoint is https://127.0.0.1:<port>/api/v1.
inline service::ServiceSettings settings_for(const ServiceStandin& standin) {
  service::ServiceSettings s;
  s.web_host = standin.host();
  s.domestic_probe_host = standin.host();
  s.global_probe_host = standin.host();
  s.list_key_words = ServiceStandin::test_key_words();
  s.extra_ca_file = ServiceStandin::ca_file();
  return s;
}

// A settable monotonic clock for the circuit breaker.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  service::EndpointManager::Clock fn() {
    return [this] { return now; };
  }
};

inline Json endpoint_json(const std::string& url, const std::string& region, int priority) {
  return Json{{"url", url}, {"region", region}, {"priority", priority}};
}

}  // namespace quorvane::testing
