/*
 * Keeps the service's API endpoint list with per-endpoint circuit health, the chat endpoint list,
 * the client version information and the accepted release policy. `initialize` runs the start-up
 * path in order: it loads the cache file, detects the region with two HEAD probes, tries each
 * known base for a signed remote list, then probes every endpoint's health path. Merges and probes
 * rewrite the cache. `get_best_endpoint_url` moves open circuits to half-open after a pause and
 * ranks the rest, and `record_failure` feeds failures back into that ranking. Release policies are
 * fetched from https bases; an accepted one is written atomically beside the cache, and the
 * in-memory copy and then the file serve as fallbacks.
 */
#include "service/endpoint_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "service/remote_list.h"
#include "support/log.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// The module logger is created on first use and shared by every later call through the
// function-local static.
const auto& logger() {
  static auto l = log::module("endpoint_manager");
  return l;
}

constexpr char kEndpointsPath[] = "/client/endpoints";
constexpr char kHealthPath[] = "/health";
constexpr char kReleasePath[] = "/client/app-release";
constexpr char kGlobalProbePath[] = "/generate_204";
constexpr char kHttpsPrefix[] = "https://";
constexpr char kRegionChina[] = "cn";
constexpr char kRegionGlobal[] = "global";
constexpr size_t kPolicyBufferBytes = 128;

support::HttpRequest get_request(std::string url) {
  support::HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Only 2xx counts, so a 204 from the global probe path is success, while a redirect or an error
// status is failure.
bool success_status(long status) { return status >= 200 && status <= 299; }

// Yields nullopt when the file cannot be opened or a read error occurs; an empty file yields an
// empty string, not nullopt.
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Writes all bytes to `path` (created or truncated) and flushes them to the disk.
bool write_file_synced(const fs::path& path, const std::string& bytes) {
  // Mode 0666 is reduced by the process umask; O_TRUNC discards any bytes left from an earlier
  // write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried without advancing, so a signal does not abort the save.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    // A short write only advances the offset, and the loop resends the rest until every byte is
    // written.
    done += static_cast<size_t>(n);
  }
  // Syncing before close ensures the later rename swaps in a file whose bytes are on disk; a
  // failure of either the sync or the close makes the result false.
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

// The release request's URL: the base as stored plus the path and the query, keys in order.
std::optional<std::string> release_url(const std::string& base, std::string_view current_version) {
  // The base is joined to the path as stored, with no slash handling, so a base ending in '/'
  // yields a doubled slash in the request path.
  auto parsed = support::parse_url(base + kReleasePath);
  if (!parsed) return std::nullopt;
  auto with_query =
      support::append_query(parsed->text, {{"platform", kReleaseOs},
                                           {"arch", kReleaseArch},
                                           {"current_version", std::string(current_version)}});
  if (!with_query) return std::nullopt;
  return *with_query;
}

support::HttpClientOptions service_client_options(const ServiceSettings& settings,
                                                  bool resume_tls_sessions) {
  // Every service request runs without a proxy, with a total timeout of kRequestTimeout and with
  // the configured extra CA file; only TLS session resumption differs between the two clients.
  support::HttpClientOptions options;
  options.total_timeout = EndpointManager::kRequestTimeout;
  options.proxy = support::ProxyMode::kNone;
  options.extra_ca_file = settings.extra_ca_file;
  options.resume_tls_sessions = resume_tls_sessions;
  return options;
}

}  // namespace

// Any value other than open or half_open falls through to "closed".
const char* circuit_state_text(CircuitState state) {
  switch (state) {
    case CircuitState::kOpen:
      return "open";
    case CircuitState::kHalfOpen:
      return "half_open";
    case CircuitState::kClosed:
      break;
  }
  return "closed";
}

EndpointStatus to_endpoint_status(const EndpointHealth& h) {
  return EndpointStatus{h.url,        h.region,
                        h.priority,   circuit_state_text(h.state),
                        h.latency_ms, h.consecutive_failures};
}

Json to_json(const EndpointStatus& s) {
  Json j = Json::object();
  j["url"] = s.url;
  j["region"] = s.region;
  j["priority"] = s.priority;
  j["state"] = s.state;
  // Latency becomes JSON null when it was never measured or the last probe failed.
  j["latency_ms"] = s.latency_ms ? Json(*s.latency_ms) : Json(nullptr);
  j["consecutive_failures"] = s.consecutive_failures;
  return j;
}

// First occurrence wins, so entries placed earlier (cached or remote) keep their region and
// priority over defaults appended after them; the check is quadratic in the list length.
std::vector<ApiEndpoint> dedup_endpoints(const std::vector<ApiEndpoint>& endpoints) {
  std::vector<ApiEndpoint> out;
  for (const auto& e : endpoints) {
    const bool seen =
        std::any_of(out.begin(), out.end(), [&](const ApiEndpoint& k) { return k.url == e.url; });
    if (!seen) out.push_back(e);
  }
  return out;
}

std::vector<std::pair<std::string, size_t>> probe_jobs(
    const std::vector<EndpointHealth>& endpoints) {
  std::vector<std::pair<std::string, size_t>> jobs;
  // Each url is paired with its list index so answers sent in bulk can be written back to the
  // right entry.
  for (size_t i = 0; i < endpoints.size(); ++i) jobs.emplace_back(endpoints[i].url, i);
  return jobs;
}

std::vector<size_t> selectable_endpoint_indices(const std::vector<EndpointHealth>& endpoints) {
  std::vector<size_t> out;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    // Half-open entries stay selectable, which gives them their trial request.
    if (endpoints[i].state != CircuitState::kOpen) out.push_back(i);
  }
  return out;
}

// Example with preferred "cn": a cn entry with priority 5 ranks before a global entry with
// priority 1; with equal region and priority, 40 ms ranks before an unmeasured entry, which
// compares as the uint64 maximum. Equal entries return false, which keeps the ordering strict for
// sorting.
bool compare_endpoint_candidates(const EndpointHealth& a, const EndpointHealth& b,
                                 std::string_view preferred_region) {
  const bool a_home = a.region == preferred_region;
  const bool b_home = b.region == preferred_region;
  if (a_home != b_home) return a_home;
  if (a.priority != b.priority) return a.priority < b.priority;
  const auto unmeasured = std::numeric_limits<std::uint64_t>::max();
  return a.latency_ms.value_or(unmeasured) < b.latency_ms.value_or(unmeasured);
}

// settings_ is declared after chat_endpoints_, client_ and probe_client_, so those initializers
// read the parameter before it is moved from.
EndpointManager::EndpointManager(fs::path cache_path, ServiceSettings settings, Clock clock)
    : cache_path_(std::move(cache_path)),
      chat_endpoints_(default_chat_endpoints(settings.web_host)),
      client_(std::make_shared<const support::HttpClient>(service_client_options(settings, true))),
      probe_client_(
          std::make_shared<const support::HttpClient>(service_client_options(settings, false))),
      settings_(std::move(settings)),
      clock_(std::move(clock)) {
  // The body reads settings_, the moved-in copy, because the parameter has been moved from by now.
  for (const auto& e : default_endpoints(settings_.web_host))
    endpoints_.push_back(fresh_endpoint_health(e));
}

steady_clock::time_point EndpointManager::now() const {
  // An injected clock, when set, replaces the steady clock for failure stamps and the half-open
  // pause.
  return clock_ ? clock_() : steady_clock::now();
}

void EndpointManager::load_cache() {
  auto text = read_whole_file(cache_path_);
  // A missing or unparsable cache file leaves the constructor's defaults in place without any
  // error.
  if (!text) return;
  auto cache = parse_endpoint_cache(*text);
  if (!cache) return;
  version_ = cache->version;
  is_china_network_ = cache->is_china_network;
  client_version_ = cache->client_version;
  auto api = cache->endpoints;
  // Defaults are appended after the cached endpoints, so deduplication keeps the cached entries
  // and re-adds any default the cache lacked.
  for (auto& e : default_endpoints(settings_.web_host)) api.push_back(std::move(e));
  endpoints_.clear();
  // Every loaded endpoint starts with fresh health, because the cache stores only the
  // to_api_endpoint form.
  for (const auto& e : dedup_endpoints(api)) endpoints_.push_back(fresh_endpoint_health(e));
  auto chat = cache->chat_endpoints;
  for (auto& e : default_chat_endpoints(settings_.web_host)) chat.push_back(std::move(e));
  chat_endpoints_ = dedup_endpoints(chat);
}

void EndpointManager::save_cache() const {
  EndpointCache cache;
  for (const auto& h : endpoints_) cache.endpoints.push_back(to_api_endpoint(h));
  cache.version = version_;
  cache.is_china_network = is_china_network_;
  cache.chat_endpoints = chat_endpoints_;
  cache.client_version = client_version_;
  auto bytes = write_endpoint_cache(cache);
  // If serialization fails, the existing cache file is left untouched.
  if (!bytes) return;
  std::error_code ignored;
  // A failure to create the directory is ignored; the stream below then simply writes nothing.
  fs::create_directories(cache_path_.parent_path(), ignored);
  std::ofstream out(cache_path_, std::ios::binary | std::ios::trunc);
  out << *bytes;
}

std::vector<EndpointInfo> EndpointManager::list_endpoints() const {
  std::vector<EndpointInfo> out;
  for (const auto& h : endpoints_) out.push_back(to_api_endpoint(h));
  return out;
}

void EndpointManager::initialize() {
  // The cached version_ must be loaded before fetch_remote_list compares against it, and probing
  // runs last so that merged endpoints are the ones measured.
  load_cache();
  detect_region();
  fetch_remote_list();
  probe_all();
}

void EndpointManager::detect_region() {
  // The network is treated as China only when the domestic host answers 2xx and the global probe
  // does not; if both fail or both succeed, it counts as global.
  std::vector<support::HttpRequest> probes(2);
  probes[0].method = "HEAD";
  probes[0].url = std::string(kHttpsPrefix) + settings_.domestic_probe_host + "/";
  probes[1].method = "HEAD";
  probes[1].url = std::string(kHttpsPrefix) + settings_.global_probe_host + kGlobalProbePath;
  for (auto& p : probes) p.timeout = kRegionProbeTimeout;
  // send_all is assumed to answer in request order, so answers[0] is the domestic probe and
  // answers[1] the global one.
  auto answers = probe_client_->send_all(probes);
  auto answered = [](const Result<support::HttpResponse>& r) {
    return r && success_status(r->status);
  };
  is_china_network_ = answered(answers[0]) && !answered(answers[1]);
  logger()->info("[endpoint_manager] region detected: {}",
                 is_china_network_ ? kRegionChina : kRegionGlobal);
}

void EndpointManager::fetch_remote_list() {
  std::vector<std::string> bases;
  // The urls are copied so the loop walks a snapshot of the bases taken before any merge replaces
  // endpoints_.
  for (const auto& h : endpoints_) bases.push_back(h.url);
  for (const auto& base : bases) {
    auto url = support::parse_url(base + kEndpointsPath);
    if (!url) continue;
    auto answer = client_->send(get_request(url->text));
    if (!answer) continue;
    // The status plays no part: a readable signed list is taken whatever it says.
    auto response = parse_remote_endpoint_response(answer->body);
    // Missing data or success=false moves on to the next base.
    if (!response || !response->success || !response->data) continue;
    const RemoteEndpointData& data = *response->data;
    // An older list ends the whole fetch, silently, even if a later base has a newer one.
    if (data.version < version_) return;
    if (!verify_signature(data.endpoints, data.chat_urls, data.client_version, data.version,
                          data.signature)) {
      // Signature failures go straight to stderr rather than the logger, and the next base is
      // tried.
      std::fputs(kSignatureFailureLine, stderr);
      std::fflush(stderr);
      continue;
    }
    // Endpoints absent from the signed list and from the defaults are dropped, even when the list
    // is empty.
    merge_remote_endpoints(data.endpoints);
    // An empty chat list leaves the current chat endpoints as they are.
    if (!data.chat_urls.empty()) merge_chat_endpoints(data.chat_urls);
    client_version_ = data.client_version;
    version_ = data.version;
    // The cache is saved only after version_ and client_version_ hold the accepted values, so the
    // file records the new version.
    save_cache();
    logger()->info("[endpoint_manager] remote list version {} accepted", version_);
    // The first verified list ends the fetch; later bases are not asked.
    return;
  }
}

bool EndpointManager::verify_signature(const std::vector<ApiEndpoint>& endpoints,
                                       const std::vector<ApiEndpoint>& chat_urls,
                                       const ClientVersionInfo& client_version,
                                       std::uint32_t version, std::string_view signature) const {
  return verify_list_signature(endpoints, chat_urls, client_version, version, signature,
                               settings_.list_key_words);
}

void EndpointManager::merge_remote_endpoints(const std::vector<ApiEndpoint>& endpoints) {
  // Remote entries come first and defaults are appended, so the result keeps the remote order and
  // remote entries win any duplicate url.
  auto incoming = endpoints;
  for (auto& e : default_endpoints(settings_.web_host)) incoming.push_back(std::move(e));
  std::vector<EndpointHealth> merged;
  for (const auto& e : dedup_endpoints(incoming)) {
    auto same = std::find_if(endpoints_.begin(), endpoints_.end(),
                             [&](const EndpointHealth& h) { return h.url == e.url; });
    // carry_over_health: a url that stays keeps its health and takes the new region and priority.
    EndpointHealth entry = same != endpoints_.end() ? *same : fresh_endpoint_health(e);
    entry.region = e.region;
    entry.priority = e.priority;
    merged.push_back(std::move(entry));
  }
  endpoints_ = std::move(merged);
}

void EndpointManager::merge_chat_endpoints(const std::vector<ApiEndpoint>& chat_urls) {
  auto incoming = chat_urls;
  for (auto& e : default_chat_endpoints(settings_.web_host)) incoming.push_back(std::move(e));
  chat_endpoints_ = dedup_endpoints(incoming);
}

// A circuit opens on the kFailuresToOpen-th consecutive failure (the third), or at once when a
// half-open trial fails. Example: a closed entry at 2 failures opens on the next one.
void EndpointManager::apply_failure(EndpointHealth& entry) {
  entry.consecutive_failures += 1;
  entry.last_failure = now();
  if (entry.consecutive_failures >= kFailuresToOpen || entry.state == CircuitState::kHalfOpen) {
    entry.state = CircuitState::kOpen;
  }
}

void EndpointManager::probe_all() {
  // Every endpoint is probed, open ones included; a 2xx answer closes the circuit whatever its
  // state.
  const auto jobs = probe_jobs(endpoints_);
  std::vector<support::HttpRequest> probes;
  for (const auto& [url, index] : jobs) {
    support::HttpRequest r;
    r.url = url + kHealthPath;
    r.timeout = kHealthProbeTimeout;
    // The body is not read, because only the status and the time the head arrived are used.
    r.read_body = false;
    probes.push_back(std::move(r));
  }
  // Latency is the span from this instant to the answer's head_at, clamped at zero, so all probes
  // share one start even though they are sent together.
  const auto started = steady_clock::now();
  auto answers = probe_client_->send_all(probes);
  for (size_t i = 0; i < jobs.size(); ++i) {
    EndpointHealth& entry = endpoints_[jobs[i].second];
    const auto& answer = answers[i];
    if (answer && success_status(answer->status)) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(answer->head_at - started);
      entry.latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
      entry.state = CircuitState::kClosed;
      entry.consecutive_failures = 0;
      entry.last_failure.reset();
    } else {
      // A failed probe clears the latency, so the entry sorts after measured ones at equal region
      // and priority.
      entry.latency_ms.reset();
      apply_failure(entry);
    }
  }
  // Every probe round rewrites the cache with the possibly merged list.
  save_cache();
}

std::optional<std::string> EndpointManager::get_best_endpoint_url() {
  if (endpoints_.empty()) return std::nullopt;
  const std::string preferred = is_china_network_ ? kRegionChina : kRegionGlobal;
  const auto current = now();
  for (auto& e : endpoints_) {
    // An open entry turns half-open once kHalfOpenPause (30 s) has passed since its last failure:
    // a failure at t is still open at t+29 s and half-open at t+30 s.
    if (e.state != CircuitState::kOpen || !e.last_failure) continue;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(current - *e.last_failure);
    if (waited >= kHalfOpenPause) e.state = CircuitState::kHalfOpen;
  }
  auto candidates = selectable_endpoint_indices(endpoints_);
  // When every circuit is open, all endpoints become candidates, so a base is still returned.
  if (candidates.empty()) {
    for (size_t i = 0; i < endpoints_.size(); ++i) candidates.push_back(i);
  }
  // stable_sort keeps list order among equal candidates, so earlier entries win ties.
  std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
    return compare_endpoint_candidates(endpoints_[a], endpoints_[b], preferred);
  });
  return endpoints_[candidates.front()].url;
}

void EndpointManager::record_failure(std::string_view url) {
  auto it = std::find_if(endpoints_.begin(), endpoints_.end(),
                         [&](const EndpointHealth& h) { return h.url == url; });
  // A url not in the list, such as a chat endpoint, is ignored.
  if (it == endpoints_.end()) return;
  apply_failure(*it);
}

fs::path EndpointManager::release_policy_path() const {
  // Example: "endpoint_cache.json" becomes "endpoint_cache.release.json"; a path with no extension
  // simply gets ".release.json" appended.
  return fs::path(cache_path_).replace_extension("release.json");
}

fs::path EndpointManager::release_policy_temp_path() const {
  return fs::path(cache_path_).replace_extension("release.json.tmp");
}

std::optional<VersionCheckResult> EndpointManager::evaluate(
    const PlatformRelease& policy, std::string_view current_version) const {
  // The evaluation is always done for this build's OS and architecture, not for the machine that
  // fetched the policy.
  return policy.result(current_version, kReleaseOs, kReleaseArch);
}

std::optional<PlatformRelease> EndpointManager::read_stored_policy() const {
  auto text = read_whole_file(release_policy_path());
  if (!text) return std::nullopt;
  return parse_platform_release(*text);
}

Result<VersionCheckResult> EndpointManager::check_platform_version(
    std::string_view current_version) {
  // Bases are tried in list order. A non-https base, a transport error, a non-2xx status, an
  // unreadable envelope, success=false, missing data or a policy that does not apply to this build
  // each move on to the next base.
  for (const auto& endpoint : list_endpoints()) {
    if (!endpoint.url.starts_with(kHttpsPrefix)) continue;
    auto url = release_url(endpoint.url, current_version);
    if (!url) continue;
    auto answer = client_->send(get_request(*url));
    if (!answer || !success_status(answer->status)) continue;
    auto envelope = parse_release_envelope(answer->body);
    if (!envelope || !envelope->success || !envelope->data) continue;
    auto result = evaluate(*envelope->data, current_version);
    if (!result) continue;
    accept_release_policy(*envelope->data);
    logger()->info("[release] policy from {}: {}", endpoint.url, result->status);
    return *result;
  }
  // The fallbacks neither persist nor log; the in-memory policy is consulted before the file.
  if (accepted_release_) {
    if (auto result = evaluate(*accepted_release_, current_version)) return *result;
  }
  if (auto stored = read_stored_policy()) {
    if (auto result = evaluate(*stored, current_version)) return *result;
  }
  return Error{kReleasePolicyUnavailable};
}

void EndpointManager::accept_release_policy(const PlatformRelease& policy) {
  // The file is written beside and renamed over, so a crash leaves the old or the new policy.
  if (auto compact = write_platform_release(policy)) {
    std::string buffer;
    // The reservation only preallocates; a longer policy still fits because the string grows as
    // needed.
    buffer.reserve(kPolicyBufferBytes);
    buffer += *compact;
    std::error_code ignored;
    fs::create_directories(release_policy_path().parent_path(), ignored);
    if (write_file_synced(release_policy_temp_path(), buffer)) {
      // A failed write leaves the old file, and a failed rename is ignored, leaving the temporary
      // file behind.
      fs::rename(release_policy_temp_path(), release_policy_path(), ignored);
    }
  }
  // The policy is held in memory even when nothing reached the disk.
  accepted_release_ = policy;
}

Status EndpointManager::ensure_cached_version_allowed(std::string_view current_version) const {
  std::optional<VersionCheckResult> verdict;
  // The file is read only when no in-memory policy applies to this build.
  if (accepted_release_) verdict = evaluate(*accepted_release_, current_version);
  if (!verdict) {
    auto stored = read_stored_policy();
    if (stored) verdict = evaluate(*stored, current_version);
  }
  // Only "force_update" blocks; no policy, a policy that does not apply, or any other status
  // passes.
  if (verdict && verdict->status == "force_update") return Error{kUpdateRequired};
  return ok_status();
}

void endpoint_init_task(EndpointManagerState& state) {
  // The lock is held across the whole initialization, including its network waits, so other
  // holders queue until it ends.
  auto manager = state.lock();
  manager->initialize();
}

}  // namespace quorvane::service
