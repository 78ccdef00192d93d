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
#include "test_files.h"

namespace quorvane::testing {

// A scratch folder with the manager's cache path in it.
class ScratchDir : public TempDir {
 public:
  ScratchDir() : TempDir("quorvane-service") {}
  std::filesystem::path cache() const { return path() / "data" / "endpoint_cache.json"; }
};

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
