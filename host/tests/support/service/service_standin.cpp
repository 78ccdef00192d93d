#include "service_standin.h"

#include <httplib.h>
#include <sodium.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "service_routes.h"
#include "service_state.h"

namespace quorvane::testing {
namespace {

// Worker threads in httplib's pool, so slow routes with delays or body stalls do not block other
// requests.
constexpr int kServerThreads = 64;
constexpr int kBacklog = 256;
constexpr char kLoopback[] = "127.0.0.1";
// Bodies beyond this are refused before they are read (avatars are at most 2 MiB).
constexpr size_t kMaxPayload = 4 << 20;

// Reads the whole file as text. A file that cannot be opened yields an empty string rather than an
// error.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test key's 32-byte seed from the fixture file (hex on one line).
std::vector<unsigned char> test_seed() {
  // Trailing CR and LF are stripped first, because sodium_hex2bin would otherwise stop at them and
  // report a parse failure.
  std::string hex = read_text(QUORVANE_LIST_SEED_FILE);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  std::vector<unsigned char> seed(crypto_sign_SEEDBYTES);
  size_t len = 0;
  // The seed must decode to exactly crypto_sign_SEEDBYTES (32) bytes; a shorter hex string or a
  // decode error throws rather than signing with a partial key.
  if (sodium_hex2bin(seed.data(), seed.size(), hex.data(), hex.size(), nullptr, &len, nullptr) !=
          0 ||
      len != seed.size()) {
    throw std::runtime_error("unreadable test signing seed");
  }
  return seed;
}

std::string base64(const unsigned char* data, size_t len) {
  // sodium_base64_encoded_len counts the terminating NUL. For 64 bytes it gives 89, which is 88
  // characters plus the NUL that the resize below removes.
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Adds the group order L to the little-endian scalar S (bytes 32..63): same point, non-canonical.
void add_group_order(unsigned char* s) {
  static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                           0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                           0,    0,    0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds byte by byte with the carry moved into the next byte, as little-endian addition requires.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = s[i] + kOrder[i] + carry;
    s[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
}

// Keeps only url, region and priority, in that order, so any other members an endpoint carries are
// sent but left out of the signed message. A missing member makes at() throw.
Json endpoint_fields(const Json& list) {
  Json out = Json::array();
  for (const auto& e : list) {
    out.push_back(
        Json{{"url", e.at("url")}, {"region", e.at("region")}, {"priority", e.at("priority")}});
  }
  return out;
}

std::chrono::milliseconds delay_of(const nlohmann::json& j) {
  // A config entry without "delay_ms" means no delay.
  return std::chrono::milliseconds(j.value("delay_ms", 0));
}

SignatureMode signature_mode(const std::string& name) {
  static const std::map<std::string, SignatureMode> kModes = {
      {"valid", SignatureMode::kValid},
      {"missing_padding", SignatureMode::kMissingPadding},
      {"whitespace", SignatureMode::kWhitespace},
      {"short63", SignatureMode::kShort63},
      {"long65", SignatureMode::kLong65},
      {"non_canonical_s", SignatureMode::kNonCanonicalS},
      {"flipped_message_byte", SignatureMode::kFlippedMessageByte}};
  // An unknown mode name throws, so a typo in a config fails configure() instead of quietly
  // signing validly.
  auto it = kModes.find(name);
  if (it == kModes.end()) throw std::runtime_error("unknown signature mode " + name);
  return it->second;
}

// The fixture each front-end call answers when no route is set.
const std::map<std::string, std::string>& client_fixtures() {
  // Maps the path captured after /api/v1 to its fixture file name. The geoip and languages handler
  // only registers these two paths, so its at() lookup always finds an entry.
  static const std::map<std::string, std::string> kFiles = {
      {"/client/geoip", "client_geoip.json"}, {"/settings/languages", "settings_languages.json"}};
  return kFiles;
}

}  // namespace

Json ServiceStandin::client_fixture(const std::string& file) {
  // Fixtures are read from the directory that holds the seed file. parse() with exceptions off
  // returns a discarded value for unreadable text instead of throwing.
  const auto dir = std::filesystem::path(QUORVANE_LIST_SEED_FILE).parent_path();
  return Json::parse(read_text((dir / file).string()), nullptr, false);
}

void ServiceStandin::set_client_route(const std::string& prefix, const std::string& path,
                                      ClientRoute route) {
  std::lock_guard lock(mutex_);
  // A later call for the same (prefix, path) replaces the earlier route.
  client_routes_[{prefix, path}] = std::move(route);
}

void ServiceStandin::set_file(const std::string& path, FileRoute route) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(route);
}

ServiceStandin::ServiceStandin() : state_(std::make_unique<standin::ServiceState>()) {
  // libsodium must be initialised before any signing; the state is then seeded from state.json in
  // the fixture directory.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  state_->load(client_fixture("state.json"));
}

// Stops the server before members are destroyed, so no handler thread still uses this object.
ServiceStandin::~ServiceStandin() { stop(); }

std::string ServiceStandin::ca_file() { return std::string(QUORVANE_SERVICE_CA_DIR) + "/ca.pem"; }

bool ServiceStandin::start(int port) {
  const std::string dir = QUORVANE_SERVICE_CA_DIR;
  auto server = std::make_unique<httplib::SSLServer>((dir + "/server.pem").c_str(),
                                                     (dir + "/server.key").c_str());
  // is_valid() is false when the certificate or key cannot be loaded, and start() then fails
  // without binding.
  if (!server->is_valid()) return false;
  stopping_ = false;
  server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // The callback stores the descriptor it configures. The backlog is widened later on the last
  // descriptor it saw, the listening socket.
  auto listening = std::make_shared<std::atomic<int>>(-1);
  server->set_socket_options([listening](int fd) {
    httplib::default_socket_options(fd);
    listening->store(fd);
  });
  // A reply goes out as a head and a body write; with Nagle's algorithm the body waits for the
  // client's delayed ACK (40 ms on Linux), which the service's own servers do not make anyone wait.
  server->set_tcp_nodelay(true);
  server->set_payload_max_length(kMaxPayload);
  // An exception thrown by any handler becomes a 500 INTERNAL_ERROR envelope instead of httplib's
  // default answer.
  server->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        const standin::Reply reply = standin::refusal(500, "INTERNAL_ERROR");
        res.status = reply.status;
        res.set_content(reply.body.dump(), "application/json");
      });
  server_ = std::move(server);
  // The service's own routes first: the host's routes end in a catch-all for files.
  install_service_routes();
  install_routes();
  // bind_to_any_port returns the chosen port or -1; a fixed port that fails to bind also leaves
  // port_ at -1.
  if (port == 0) {
    port_ = server_->bind_to_any_port(kLoopback);
  } else {
    port_ = server_->bind_to_port(kLoopback, port) ? port : -1;
  }
  if (port_ <= 0) {
    // Dropping the server on failure keeps stop() and the destructor from trying to stop a server
    // that never ran.
    server_.reset();
    return false;
  }
  // The library listens with a backlog of 5; a burst of parallel probes needs more, or the
  // kernel drops connection attempts and the client retries a second later.
  ::listen(listening->load(), kBacklog);
  // Bound already: connections wait in the backlog until the accept loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void ServiceStandin::stop() {
  // Set before stop() so the chunked /health providers leave their stall loop and the join below
  // does not wait out the whole stall.
  stopping_ = true;
  if (server_) server_->stop();
  // A second call finds no running thread and no server, so stop() can run again from the
  // destructor.
  if (thread_.joinable()) thread_.join();
  server_.reset();
  router_.reset();
}

std::string ServiceStandin::host() const {
  // Before start() or after a failed bind this reports port 0 or -1.
  return std::string(kLoopback) + ":" + std::to_string(port_);
}

std::string ServiceStandin::api_base(const std::string& prefix) const {
  return "https://" + host() + prefix + "/api/v1";
}

void ServiceStandin::set_endpoint_list(const std::string& prefix, EndpointListRoute route) {
  std::lock_guard lock(mutex_);
  lists_[prefix] = std::move(route);
}

void ServiceStandin::set_health(const std::string& prefix, PlainRoute route) {
  std::lock_guard lock(mutex_);
  // Routes are keyed by prefix, so each prefix keeps only its last health route.
  health_[prefix] = route;
}

void ServiceStandin::set_release(const std::string& prefix, ReleaseRoute route) {
  std::lock_guard lock(mutex_);
  releases_[prefix] = std::move(route);
}

void ServiceStandin::set_probe(const std::string& path, PlainRoute route) {
  std::lock_guard lock(mutex_);
  // Keys are the probe paths "/" and "/generate_204", the only two paths that install_routes
  // registers probes for.
  probes_[path] = route;
}

void ServiceStandin::configure(const nlohmann::json& config) {
  // Each section is optional, and members missing from an entry keep the defaults of the route
  // struct.
  const nlohmann::json lists = config.value("endpoint_lists", nlohmann::json::object());
  for (const auto& [base, c] : lists.items()) {
    EndpointListRoute r;
    r.endpoints = c.value("endpoints", Json::array());
    r.chat_urls = c.value("chat_urls", Json::array());
    if (c.contains("client_version")) r.client_version = c.at("client_version");
    r.version = c.value("version", 1U);
    // The signature mode is given by name, and an unknown name throws out of configure().
    r.signature = signature_mode(c.value("signature", std::string("valid")));
    r.status = c.value("status", 200);
    r.success = c.value("success", true);
    if (c.contains("extra")) r.extra = c.at("extra");
    // "body" must be a JSON string; it is sent verbatim and replaces the signed answer.
    if (c.contains("body")) r.body = c.at("body").get<std::string>();
    r.delay = delay_of(c);
    set_endpoint_list(base, std::move(r));
  }
  const nlohmann::json health = config.value("health", nlohmann::json::object());
  for (const auto& [base, c] : health.items()) {
    // Config cannot set body_stall, which stays zero here.
    set_health(base, PlainRoute{c.value("status", 200), delay_of(c)});
  }
  const nlohmann::json releases = config.value("releases", nlohmann::json::object());
  for (const auto& [base, c] : releases.items()) {
    // "body" is required for a release route; at() throws without it.
    set_release(base, ReleaseRoute{c.value("status", 200), c.at("body"), delay_of(c)});
  }
  // "client": {"<prefix>": {"/client/config": {"status", "body" or "body_file", "delay_ms"}}}
  const nlohmann::json client = config.value("client", nlohmann::json::object());
  for (const auto& [base, paths] : client.items()) {
    for (const auto& [path, c] : paths.items()) {
      // "body_file" names a fixture in the fixture directory and takes precedence over "body".
      Json body = c.contains("body_file") ? client_fixture(c.at("body_file").get<std::string>())
                                           : Json(c.value("body", nlohmann::json::object()));
      set_client_route(base, path, ClientRoute{c.value("status", 200), std::move(body), delay_of(c)});
    }
  }
  // "files": {"/path": {"status", "body" or "body_file" (a path), "content_type", "content_length"}}
  const nlohmann::json files = config.value("files", nlohmann::json::object());
  for (const auto& [path, c] : files.items()) {
    FileRoute r;
    r.status = c.value("status", 200);
    // Unlike the client routes, here "body_file" is a filesystem path read as raw text, not a
    // fixture name.
    r.body = c.contains("body_file") ? read_text(c.at("body_file").get<std::string>()) : c.value("body", std::string());
    r.content_type = c.value("content_type", r.content_type);
    // false makes the file go out chunked, with no Content-Length header.
    r.content_length = c.value("content_length", true);
    set_file(path, std::move(r));
  }
  const nlohmann::json probes = config.value("probes", nlohmann::json::object());
  for (const auto& [path, c] : probes.items()) {
    set_probe(path, PlainRoute{c.value("status", 200), delay_of(c)});
  }
  if (config.contains("state_file")) {
    const auto document = nlohmann::json::parse(
        read_text(config.at("state_file").get<std::string>()), nullptr, false);
    // The state file is refused when it is not JSON, and then the state is left as it was.
    if (document.is_discarded()) throw std::invalid_argument("state_file: not JSON");
    state_->load(document);
  }
  // Loaded after "state_file", so when both are given the inline state is the one loaded last.
  if (config.contains("state")) state_->load(config.at("state"));
}

void ServiceStandin::record(const httplib::Request& req) {
  RecordedRequest r{req.method, req.path, req.target,
                    req.ssl != nullptr && SSL_session_reused(req.ssl) == 1};
  std::function<void(const RecordedRequest&)> listener;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    // The listener is copied under the lock and called outside it, so a listener that calls
    // requests() does not lock mutex_ again while it is held.
    listener = listener_;
  }
  if (listener) listener(r);
}

void ServiceStandin::install_service_routes() {
  standin::RouterHooks hooks;
  hooks.record = [this](const httplib::Request& req) { record(req); };
  // Read when the hook is called, so routers see the port bound after this setup.
  hooks.port = [this] { return port_; };
  hooks.client_route = [this](const std::string& prefix, const std::string& path) {
    // Client route overrides are shared with the Router, which applies them for /client/config
    // after its session check.
    return find_route(client_routes_, {prefix, path});
  };
  router_ = std::make_unique<standin::Router>(*server_, *state_, std::move(hooks));
  standin::install_account_routes(*router_);
  standin::install_client_routes(*router_);
  standin::install_device_routes(*router_);
  standin::install_referral_routes(*router_);
  // The control routes under /__standin are given the server and the state directly, not the
  // router.
  standin::install_control_routes(*server_, *state_);
  // Any other call of the API (GET falls through to the file routes).
  const auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const standin::Reply reply = standin::refusal(404, "NOT_FOUND");
    res.status = reply.status;
    res.set_content(reply.body.dump(), "application/json");
  };
  // These are registered after the routers' routes, and httplib tries handlers in order of
  // registration, so only API calls that no router claims reach this 404.
  server_->Post(R"((.*)/api/v1/.*)", unknown);
  server_->Put(R"((.*)/api/v1/.*)", unknown);
  server_->Delete(R"((.*)/api/v1/.*)", unknown);
}

std::vector<RecordedRequest> ServiceStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ServiceStandin::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void ServiceStandin::on_request(std::function<void(const RecordedRequest&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::string ServiceStandin::signed_message(const Json& endpoints, const Json& chat_urls,
                                           const Json& client_version, std::uint32_t version) {
  // Only the five named client_version members are signed, in this order, and a missing one makes
  // at() throw.
  Json cv = Json::object();
  for (const char* key :
       {"latest_version", "min_version", "update_url", "changelog", "force_message"}) {
    cv[key] = client_version.at(key);
  }
  // ordered_json keeps insertion order, so the keys are serialised chat_urls, client_version,
  // endpoints, version. dump() without indent gives the compact form that is signed.
  Json message = Json::object();
  message["chat_urls"] = endpoint_fields(chat_urls);
  message["client_version"] = cv;
  message["endpoints"] = endpoint_fields(endpoints);
  message["version"] = version;
  return message.dump();
}

std::string ServiceStandin::sign(const std::string& message, SignatureMode mode) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  // The key pair is derived again from the seed on every call; nothing is cached.
  const auto seed = test_seed();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  std::string signed_text = message;
  // Flips the low bit of the middle byte; for a 10-byte message that is byte 5. The signature is
  // valid for the changed text but not for the message that is sent.
  if (mode == SignatureMode::kFlippedMessageByte) signed_text[signed_text.size() / 2] ^= 0x01;
  // One byte more than a signature, kept zero, so kLong65 can encode 65 bytes.
  unsigned char sig[crypto_sign_BYTES + 1] = {};
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()),
                       signed_text.size(), sk);
  switch (mode) {
    case SignatureMode::kMissingPadding: {
      std::string text = base64(sig, crypto_sign_BYTES);
      return text.substr(0, text.size() - 1);  // 64 bytes end in "=="; one is dropped
    }
    case SignatureMode::kWhitespace: {
      std::string text = base64(sig, crypto_sign_BYTES);
      // The 64-byte signature encodes to 88 characters, so position 44 puts the line break in the
      // middle.
      return text.insert(44, "\n");
    }
    case SignatureMode::kShort63:
      // 63 bytes encode to exactly 84 characters with no padding, so the length alone shows the
      // fault.
      return base64(sig, crypto_sign_BYTES - 1);
    case SignatureMode::kLong65:
      sig[crypto_sign_BYTES] = 0x00;
      // 65 bytes encode to 88 characters ending in one "=", the same length as a valid signature.
      return base64(sig, crypto_sign_BYTES + 1);
    case SignatureMode::kNonCanonicalS:
      // Changes only the second 32-byte half, the scalar, and leaves the first half as it was.
      add_group_order(sig + 32);
      return base64(sig, crypto_sign_BYTES);
    case SignatureMode::kValid:
    case SignatureMode::kFlippedMessageByte:
      break;
  }
  return base64(sig, crypto_sign_BYTES);
}

std::array<std::uint64_t, 4> ServiceStandin::test_key_words() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  const auto seed = test_seed();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  std::array<std::uint64_t, 4> words{};
  // Packs the key big-endian, eight bytes to a word: bytes 0..7 go into words[0] with byte 0 in
  // the top byte. So pk[0] = 0x01 with bytes 1..7 zero gives words[0] = 0x0100000000000000.
  for (size_t i = 0; i < crypto_sign_PUBLICKEYBYTES; ++i)
    words[i / 8] = (words[i / 8] << 8) | pk[i];
  return words;
}

void ServiceStandin::install_routes() {
  auto record = [this](const httplib::Request& req) { this->record(req); };
  auto json_reply = [](httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  };

  // The application's page calls the service from an origin of its own: like the service, the
  // stand-in lets any origin read its answers and answers the browser's preflight questions.
  server_->set_default_headers({{"Access-Control-Allow-Origin", "*"}});
  // Answers any preflight with 204 and echoes back the headers the browser asked to send.
  server_->Options(R"(.*)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
    res.set_header("Access-Control-Allow-Headers",
                   req.get_header_value("Access-Control-Request-Headers"));
  });

  server_->Get(
      R"((.*)/api/v1/client/endpoints)",
      [this, record, json_reply](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // matches[1] is the part before /api/v1, for example "/e3" for
        // /e3/api/v1/client/endpoints. A prefix with no list gets a 404 envelope.
        std::optional<EndpointListRoute> route = find_route(lists_, req.matches[1]);
        if (!route) return json_reply(res, 404, R"({"success":false,"data":null})");
        std::this_thread::sleep_for(route->delay);
        // A verbatim body skips signing entirely, so it can carry any malformed answer.
        if (route->body) return json_reply(res, route->status, *route->body);
        const std::string message = signed_message(route->endpoints, route->chat_urls,
                                                   route->client_version, route->version);
        Json data = Json::object();
        data["endpoints"] = route->endpoints;
        data["version"] = route->version;
        data["signature"] = sign(message, route->signature);
        data["chat_urls"] = route->chat_urls;
        data["client_version"] = route->client_version;
        // Extra members are added after the built ones, so a key such as "signature" in extra
        // overwrites the signed value.
        for (const auto& [key, value] : route->extra.items()) data[key] = value;
        json_reply(res, route->status, Json{{"success", route->success}, {"data", data}}.dump());
      });

  server_->Get(R"((.*)/api/v1/health)",
               [this, record](const httplib::Request& req, httplib::Response& res) {
                 record(req);
                 // Counts requests inside the delay. The compare-exchange loop raises the peak
                 // only while this count is higher: with a peak of 2 and now at 3 it stores 3, but
                 // if another request stored 4 first, the reloaded peak ends the loop.
                 const int now = ++health_in_flight_;
                 for (int peak = peak_health_.load();
                      now > peak && !peak_health_.compare_exchange_weak(peak, now);) {
                 }
                 // A prefix without a route answers 200 at once.
                 PlainRoute route = find_route(health_, req.matches[1]).value_or(PlainRoute{});
                 std::this_thread::sleep_for(route.delay);
                 --health_in_flight_;
                 res.status = route.status;
                 // A 204 answer carries no body.
                 if (route.status == 204) return;
                 if (route.body_stall == std::chrono::milliseconds::zero()) {
                   res.set_content(R"({"status":"ok"})", "application/json");
                   return;
                 }
                 // Chunked, so the head goes out before the body is held back.
                 res.set_chunked_content_provider(
                     "application/json", [this, stall = route.body_stall](size_t, httplib::DataSink& sink) {
                       const auto until = std::chrono::steady_clock::now() + stall;
                       while (std::chrono::steady_clock::now() < until && !stopping_ && sink.is_writable()) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                       }
                       const std::string body = R"({"status":"ok"})";
                       if (!stopping_ && sink.is_writable()) sink.write(body.data(), body.size());
                       sink.done();
                       return true;
                     });
               });

  server_->Get(R"((.*)/api/v1/client/app-release)",
               [this, record, json_reply](const httplib::Request& req, httplib::Response& res) {
                 record(req);
                 // Without a release route for the prefix, the answer is a 404 envelope.
                 std::optional<ReleaseRoute> route = find_route(releases_, req.matches[1]);
                 if (!route) return json_reply(res, 404, R"({"success":false,"data":null})");
                 std::this_thread::sleep_for(route->delay);
                 json_reply(res, route->status, route->body.dump());
               });

  server_->Get(
      R"((.*)/api/v1(/client/geoip|/settings/languages))",
      [this, record, json_reply](const httplib::Request& req, httplib::Response& res) {
        record(req);
        const std::string path = req.matches[2];
        std::optional<ClientRoute> route = find_route(client_routes_, {req.matches[1], path});
        // Without an override, the fixture for the path is answered with status 200 and no delay.
        if (!route) route = ClientRoute{200, client_fixture(client_fixtures().at(path)), {}};
        std::this_thread::sleep_for(route->delay);
        json_reply(res, route->status, standin::with_port(route->body.dump(), port_));
      });

  // Builds a handler per probe path; fallback is the status used when no probe route is set.
  auto probe = [this, record](const std::string& path, int fallback) {
    return [this, record, path, fallback](const httplib::Request& req, httplib::Response& res) {
      record(req);
      PlainRoute route = find_route(probes_, path).value_or(PlainRoute{fallback, {}});
      std::this_thread::sleep_for(route.delay);
      res.status = route.status;
    };
  };
  // Registered before the catch-all below, which requires at least one character after "/" in any
  // case.
  server_->Get("/", probe("/", 200));
  server_->Get("/generate_204", probe("/generate_204", 204));

  // Registered last, so it only gets GET paths that no earlier route matched, including unknown
  // GET calls under /api/v1.
  server_->Get(R"(/.+)", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::optional<FileRoute> route = find_route(files_, req.path);
    if (!route) {
      // An unknown file path gets a bare 404 with no body.
      res.status = 404;
      return;
    }
    res.status = route->status;
    if (route->content_length) {
      res.set_content(route->body, route->content_type.c_str());
      return;
    }
    // The body is moved into a shared pointer so that the provider, which httplib may copy and
    // call after this handler returns, keeps it alive.
    auto body = std::make_shared<std::string>(std::move(route->body));
    res.set_chunked_content_provider(route->content_type.c_str(),
                                     [body](size_t offset, httplib::DataSink& sink) {
                                       constexpr size_t kPiece = 16 * 1024;
                                       // offset is the count already sent, so a 40 KiB body goes
                                       // out as 16, 16 and 8 KiB, and the next call ends it.
                                       if (offset < body->size()) {
                                         sink.write(body->data() + offset, std::min(kPiece, body->size() - offset));
                                       } else {
                                         sink.done();
                                       }
                                       return true;
                                     });
  });
}

}  // namespace quorvane::testing
