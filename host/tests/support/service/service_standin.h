#pragma once

// The local service stand-in: an HTTPS server on 127.0.0.1 speaking the service API. The host's
// own calls (signed endpoint list, health, release policy, region probes, update files) and the
// front end's GeoIP and language calls are data: tests (and the standalone program's JSON config)
// say per base path what to send. Routes are keyed by the prefix of the API base's path before
// "/api/v1": "" for https://127.0.0.1:<port>/api/v1, "/e3" for https://127.0.0.1:<port>/e3/api/v1.
//
// The front end's account, device, configuration, heartbeat, traffic, referral and announcement
// calls are answered by a small stateful service (service_state.h): it keeps accounts, sessions
// and devices, checks its input and refuses what the real service would. Its state starts from
// fixtures/service/state.json and is set and read at run time, in process through `state()` or
// over HTTPS through the control routes below, which the real service never has:
//
//   GET    /__standin/state     the whole state (settings, accounts with their membership,
//                               devices, last heartbeat, sessions count), as a state document
//   PUT    /__standin/state     replaces the state with a state document (the form of state.json;
//                               sessions, knobs and faults start empty); answers the new state
//   POST   /__standin/accounts  creates or updates one account by "email" with the members given
//   POST   /__standin/settings  merges settings (token lifetimes, limits, trial, fixtures ...)
//   PUT    /__standin/announcements  replaces the announcements ([{"id", "type", "title" (a text
//                               or texts by language), "content", "link_url", "is_pinned",
//                               "priority", "created_at", "langs"}])
//   POST   /__standin/knobs     {"heartbeat": {"force_disconnect": "<reason>",
//                               "relay_delta": {...}, "config_updated": true,
//                               "announcement": {...}}} queues what the next heartbeats answer
//                               (each entry once; a list queues several);
//                               {"config_refusal": "NO_RELAY_AVAILABLE"} makes /client/config
//                               refuse with that code until set to null; {"send_code_failure":
//                               true} makes the next /auth/send-code fail to mail
//   POST   /__standin/faults    [{"path": "/client/traffic", "method": "GET", "status": 503,
//                               "code": "...", "body": {...}, "times": 1, "delay_ms": 0}]: the next
//                               requests of a path (after /api/v1) get that answer instead
//   DELETE /__standin/faults    drops the faults not yet used
//   GET    /__standin/codes     the verification codes sent and not replaced since
//                               (?email=...&purpose=...), with their expiry, attempts and use
//   GET    /__standin/clock     the stand-in's time; POST {"advance_s": N} moves it forward, so
//                               tokens, codes and memberships expire without waiting
//
// The provider sign-in page (GET <origin>/api/v1/auth/<google|apple>?desktop_session_id=<id>)
// stands for the provider too: it signs in as its query member `email` (else the setting
// "oauth_email", else the first account; an unknown address gets a new account without a
// password) and completes the desktop session, or with `result=denied` fails it.
//
// A state document holds "settings" (token lifetimes, limits, "trial", "referral", the
// configuration fixture ...), "accounts" (e-mail, plain "password", "status", "membership",
// "traffic_used", "devices", "usage" history, "invites", "invited_by", ...), "announcements" and
// "trial_devices"; times are ISO 8601 UTC or relative ("now", "+30d", "-2h").
//
// Control answers use the service's envelope; a document that does not read is refused with
// VALIDATION_ERROR naming the member, and changes nothing.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace quorvane::testing {

namespace standin {
class ServiceState;
class Router;
}  // namespace standin

using Json = nlohmann::ordered_json;

// How the stand-in signs an endpoint list.
enum class SignatureMode {
  kValid,
  kMissingPadding,      // the closing "=" dropped
  kWhitespace,          // a line break inside the text
  kShort63,             // base64 of the first 63 bytes
  kLong65,              // base64 of the 64 bytes and one more
  kNonCanonicalS,       // the scalar half plus the group order
  kFlippedMessageByte,  // a valid signature over the message with one byte flipped
};

struct EndpointListRoute {
  Json endpoints = Json::array();  // objects {url, region, priority}, sent and signed as given
  Json chat_urls = Json::array();
  Json client_version = Json{{"latest_version", ""},
                             {"min_version", ""},
                             {"update_url", ""},
                             {"changelog", ""},
                             {"force_message", ""}};
  std::uint32_t version = 1;
  SignatureMode signature = SignatureMode::kValid;
  int status = 200;
  bool success = true;
  Json extra = Json::object();      // members added to `data`, not signed
  std::optional<std::string> body;  // sent verbatim instead of the built answer
  std::chrono::milliseconds delay{0};
};

struct PlainRoute {
  int status = 200;
  std::chrono::milliseconds delay{0};
  // /health only: after the head the body is held back this long (or until the stand-in stops).
  std::chrono::milliseconds body_stall{0};
};

struct ReleaseRoute {
  int status = 200;
  Json body;  // the whole answer, e.g. {"success":true,"data":{...}}
  std::chrono::milliseconds delay{0};
};

// A front-end call ("/client/config", "/client/geoip", "/settings/languages") answered with a
// whole JSON envelope. Without a route the stand-in answers the fixture of that path
// (client_geoip.json, settings_languages.json in fixtures/service/); "/client/config" answers the
// configuration fixture the state's settings name (client_config.json) with the signed-in
// account's credentials and membership, and checks the session before any route applies. The
// text "{{port}}" (with its quotes) in a body becomes the stand-in's port number, so nodes and
// relays can point at a live port.
struct ClientRoute {
  int status = 200;
  Json body;
  std::chrono::milliseconds delay{0};
};

// Any other path (update manifests, update packages): a fixed answer. Without `content_length`
// the body goes out chunked, with no Content-Length header.
struct FileRoute {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  bool content_length = true;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;        // path and raw query as sent
  bool tls_resumed = false;  // the connection resumed an earlier TLS session
};

class ServiceStandin {
 public:
  ServiceStandin();
  ~ServiceStandin();
  ServiceStandin(const ServiceStandin&) = delete;
  ServiceStandin& operator=(const ServiceStandin&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port). False when the port cannot be bound or the
  // certificate files are missing.
  bool start(int port = 0);
  void stop();

  int port() const { return port_; }
  std::string host() const;  // "127.0.0.1:<port>"
  std::string api_base(
      const std::string& prefix = "") const;  // https://127.0.0.1:<port><prefix>/api/v1

  void set_endpoint_list(const std::string& prefix, EndpointListRoute route);
  void set_health(const std::string& prefix, PlainRoute route);
  void set_release(const std::string& prefix, ReleaseRoute route);
  // Region probes: "/" (the domestic site) and "/generate_204" (the global check).
  void set_probe(const std::string& path, PlainRoute route);
  void set_client_route(const std::string& prefix, const std::string& path, ClientRoute route);
  void set_file(const std::string& path, FileRoute route);
  // A fixture document of fixtures/service/ by file name; null when it cannot be read.
  static Json client_fixture(const std::string& file);
  // The same settings as one JSON document (see the standalone program); "state" (a state
  // document) or "state_file" (its path) replaces the service state.
  void configure(const nlohmann::json& config);

  // The front end's service: accounts, sessions, devices, knobs (see the control routes above).
  standin::ServiceState& state() { return *state_; }

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // Most /health requests that were being answered at the same moment.
  int peak_health_in_flight() const { return peak_health_.load(); }
  // Called for every request as it arrives (the standalone program logs them).
  void on_request(std::function<void(const RecordedRequest&)> listener);

  // Signs with the test key (Ed25519, seed in the test fixtures); standard base64.
  static std::string sign(const std::string& message, SignatureMode mode = SignatureMode::kValid);
  // The compact message the service signs for a list.
  static std::string signed_message(const Json& endpoints, const Json& chat_urls,
                                    const Json& client_version, std::uint32_t version);
  // The test key's public half as the four words the host assembles it from.
  static std::array<std::uint64_t, 4> test_key_words();
  // Certificates of the test CA (trusted by test builds) and of the server.
  static std::string ca_file();

 private:
  void install_routes();

  // A copy of the route under `key`, taken under the lock; nullopt when there is none.
  template <class Map>
  std::optional<typename Map::mapped_type> find_route(const Map& routes,
                                                      const typename Map::key_type& key) const {
    std::lock_guard lock(mutex_);
    auto it = routes.find(key);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  }

  void record(const httplib::Request& req);
  void install_service_routes();

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<standin::ServiceState> state_;
  std::unique_ptr<standin::Router> router_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, EndpointListRoute> lists_;
  std::map<std::string, PlainRoute> health_;
  std::map<std::string, ReleaseRoute> releases_;
  std::map<std::string, PlainRoute> probes_;
  std::map<std::pair<std::string, std::string>, ClientRoute> client_routes_;  // (prefix, path)
  std::map<std::string, FileRoute> files_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> listener_;
  std::atomic<int> health_in_flight_{0};
  std::atomic<int> peak_health_{0};
  std::atomic<bool> stopping_{false};  // ends held-back bodies, so stop() does not wait for them
};

}  // namespace quorvane::testing
