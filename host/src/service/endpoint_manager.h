#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/endpoint.h"
#include "service/release_policy.h"
#include "service/service_settings.h"
#include "support/fair_mutex.h"
#include "support/http_client.h"
#include "support/result.h"

namespace quorvane::service {

// The operating system and processor the release policy is evaluated for (the release build's).
inline constexpr char kReleaseOs[] = "macos";
inline constexpr char kReleaseArch[] = "aarch64";

inline constexpr char kNoApiEndpoint[] = "没有可用的 API 端点";
inline constexpr char kUpdateRequired[] = "UPDATE_REQUIRED";
inline constexpr char kReleasePolicyUnavailable[] = "Release policy unavailable";
inline constexpr char kSignatureFailureLine[] =
    "[endpoint_manager] Signature verification failed for remote endpoint list\n";

// An endpoint with its health, as probe_endpoints answers it.
struct EndpointStatus {
  std::string url;
  std::string region;
  std::uint8_t priority = 0;
  std::string state;  // "closed", "open" or "half_open"
  std::optional<std::uint64_t> latency_ms;
  std::uint32_t consecutive_failures = 0;
};

Json to_json(const EndpointStatus& status);
EndpointStatus to_endpoint_status(const EndpointHealth& health);
const char* circuit_state_text(CircuitState state);

// The entries whose url has not occurred earlier, in the order given; exact byte comparison.
std::vector<ApiEndpoint> dedup_endpoints(const std::vector<ApiEndpoint>& endpoints);

// (url, list index) of every entry, in list order.
std::vector<std::pair<std::string, size_t>> probe_jobs(
    const std::vector<EndpointHealth>& endpoints);

// Indices of the entries whose circuit is not open.
std::vector<size_t> selectable_endpoint_indices(const std::vector<EndpointHealth>& endpoints);

// Base-choice order: preferred region first, then lower priority, then lower latency (none last).
bool compare_endpoint_candidates(const EndpointHealth& a, const EndpointHealth& b,
                                 std::string_view preferred_region);

// The service's endpoint lists with their health, the client version information and the
// accepted release policy. It has no lock of its own: once registered it is only used while
// `EndpointManagerState`'s mutex is held.
class EndpointManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kRequestTimeout{5};
  static constexpr std::chrono::seconds kRegionProbeTimeout{3};
  static constexpr std::chrono::seconds kHealthProbeTimeout{5};
  static constexpr std::chrono::seconds kHalfOpenPause{30};
  static constexpr std::uint32_t kFailuresToOpen = 3;

  // Defaults only; no file or network I/O. `clock` stamps failures and decides the pause.
  explicit EndpointManager(std::filesystem::path cache_path,
                           ServiceSettings settings = build_service_settings(), Clock clock = {});

  // Cache file.
  void load_cache();
  void save_cache() const;
  std::vector<EndpointInfo> list_endpoints() const;

  // Start-up task and the signed remote list.
  void initialize();
  void detect_region();
  void fetch_remote_list();
  bool verify_signature(const std::vector<ApiEndpoint>& endpoints,
                        const std::vector<ApiEndpoint>& chat_urls,
                        const ClientVersionInfo& client_version, std::uint32_t version,
                        std::string_view signature) const;
  void merge_remote_endpoints(const std::vector<ApiEndpoint>& endpoints);
  void merge_chat_endpoints(const std::vector<ApiEndpoint>& chat_urls);

  // Health and the base choice.
  void probe_all();
  std::optional<std::string> get_best_endpoint_url();
  void record_failure(std::string_view url);

  // Release policy.
  Result<VersionCheckResult> check_platform_version(std::string_view current_version);
  void accept_release_policy(const PlatformRelease& policy);
  Status ensure_cached_version_allowed(std::string_view current_version) const;

  // endpoint_cache.release.json beside the cache, and its temporary file.
  std::filesystem::path release_policy_path() const;
  std::filesystem::path release_policy_temp_path() const;

  const std::filesystem::path& cache_path() const { return cache_path_; }
  const std::vector<EndpointHealth>& endpoints() const { return endpoints_; }
  const std::vector<ApiEndpoint>& chat_endpoints() const { return chat_endpoints_; }
  const ClientVersionInfo& client_version() const { return client_version_; }
  const std::optional<PlatformRelease>& accepted_release() const { return accepted_release_; }
  std::uint32_t version() const { return version_; }
  bool is_china_network() const { return is_china_network_; }
  void set_china_network(bool value) { is_china_network_ = value; }

 private:
  std::chrono::steady_clock::time_point now() const;
  void apply_failure(EndpointHealth& entry);
  std::optional<VersionCheckResult> evaluate(const PlatformRelease& policy,
                                             std::string_view current_version) const;
  std::optional<PlatformRelease> read_stored_policy() const;

  std::vector<EndpointHealth> endpoints_;
  std::filesystem::path cache_path_;
  std::vector<ApiEndpoint> chat_endpoints_;
  ClientVersionInfo client_version_;
  std::optional<PlatformRelease> accepted_release_;
  // The service's answers (lists, release policy) resume TLS sessions; the probes shake hands in
  // full every time, so that their latencies compare.
  std::shared_ptr<const support::HttpClient> client_;
  std::shared_ptr<const support::HttpClient> probe_client_;
  std::uint32_t version_ = 0;
  bool is_china_network_ = false;
  ServiceSettings settings_;
  Clock clock_;
};

// The one manager of the process behind a mutex that serves its waiters in arrival order.
// Holders may wait on network I/O.
class EndpointManagerState {
 public:
  explicit EndpointManagerState(EndpointManager manager) : manager_(std::move(manager)) {}

  // Access to the manager for as long as it lives; the lock is released on destruction.
  class Lock {
   public:
    explicit Lock(EndpointManagerState& state) : state_(&state) { state_->mutex_.lock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { state_->mutex_.unlock(); }

    EndpointManager& operator*() const { return state_->manager_; }
    EndpointManager* operator->() const { return &state_->manager_; }

   private:
    EndpointManagerState* state_;
  };

  Lock lock() { return Lock(*this); }
  support::FairMutex& mutex() { return mutex_; }

 private:
  support::FairMutex mutex_;
  EndpointManager manager_;
};

// The start-up task: under one hold of the mutex, load the cache, detect the region, fetch the
// remote list and probe every endpoint.
void endpoint_init_task(EndpointManagerState& state);

}  // namespace quorvane::service
