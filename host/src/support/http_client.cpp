/*
 * Runs HTTP GET and HEAD requests concurrently through libcurl's multi interface on the calling
 * thread. send_all configures one Transfer per request. Each Transfer's header and body callbacks
 * track the latest response head and either collect the body or end a head-only request early.
 * send_all then polls until no transfer is running and turns each result, in request order, into a
 * response or an error. When libcurl uses OpenSSL, connections verify against one process-wide
 * trust store per extra CA file. A client may also share a TLS session cache, guarded by one mutex
 * per lock kind, with its copies.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#if __has_include(<openssl/ssl.h>)
#include <openssl/ssl.h>
#include <openssl/x509.h>
#define QUORVANE_HTTP_OPENSSL 1
#endif

#include "support/log.h"

namespace quorvane::support {
namespace {

const auto& logger() {
  static auto l = log::module("http_client");
  return l;
}

// This is the upper bound on each curl_multi_poll wait in send_all; the wait returns sooner when a
// socket becomes ready.
constexpr long kPollMillis = 200;

// Every HttpClient constructor calls this, and call_once makes libcurl's global setup run a single
// time per process, even with concurrent callers.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Per-request state shared with libcurl's callbacks.
struct Transfer {
  // Points into the caller's request vector and is valid only while send_all runs.
  const HttpRequest* request = nullptr;
  std::unique_ptr<CURL, EasyDeleter> easy;
  // libcurl writes its detailed message here. The buffer starts zeroed so finish can tell whether
  // anything was written.
  char error[CURL_ERROR_SIZE] = {};
  std::string body;
  // Set at the blank line that ends a head; finish uses head_at only when this is true.
  bool head_seen = false;
  bool follows_redirects = false;
  long head_status = 0;                         // of the latest response head
  bool head_has_location = false;               // of the latest response head
  std::optional<std::uint64_t> content_length;  // of the latest response head
  // Set when a callback ended the transfer on purpose, so finish reads the resulting write error
  // as success.
  bool stopped_after_head = false;
  std::chrono::steady_clock::time_point head_at;
  // Stays empty until the transfer finishes or fails to start; send_all reports any transfer still
  // empty as interrupted.
  std::optional<Result<HttpResponse>> outcome;
};

// A Content-Length value that reads as an unsigned 64-bit decimal number.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // libcurl passes each header line with its CR/LF, which is trimmed here. For example, "
  // 1234\r\n" gives 1234. "12a", "-1", a value too large for 64 bits, or an empty value gives
  // nullopt.
  while (!value.empty() &&
         std::string_view(" \t\r\n").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// The line must be strictly longer than the prefix. Each of its bytes is lower-cased for the
// comparison, so the prefix must already be given in lower case.
bool starts_with_ci(std::string_view line, std::string_view lower_prefix) {
  return line.size() > lower_prefix.size() &&
         std::equal(lower_prefix.begin(), lower_prefix.end(), line.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

// "HTTP/1.1 200 OK" -> 200; 0 when the line does not read as a status line.
long parse_status_line(std::string_view line) {
  const auto space = line.find(' ');
  // At least three characters must follow the first space. For example, "HTTP/2 404\r\n" has its
  // space at index 6 and gives 404, while "HTTP/1.1 2x0" parses only "2", so end falls short and
  // the result is 0.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  const char* begin = line.data() + space + 1;
  auto [end, ec] = std::from_chars(begin, begin + 3, status);
  return ec == std::errc() && end == begin + 3 ? status : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A new status line clears what the previous head said, so the fields always describe the latest
  // head.
  if (line.starts_with("HTTP/")) {  // a new head (after an interim answer or a redirect)
    t->head_status = parse_status_line(line);
    t->head_has_location = false;
    t->content_length.reset();
  }
  if (starts_with_ci(line, "content-length:")) {
    t->content_length =
        parse_content_length(line.substr(std::string_view("content-length:").size()));
  }
  if (starts_with_ci(line, "location:")) t->head_has_location = true;
  // The blank line ends a response head; after a redirect a later head replaces it.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    t->head_seen = true;
    t->head_at = std::chrono::steady_clock::now();
    // An interim head (e.g. 100 Continue) is followed by another head. A status of 0 from an
    // unreadable status line also counts as interim here.
    const bool interim = t->head_status < 200;
    // A 3xx head counts as a redirect only when libcurl is following redirects and the head
    // carries a Location. A 3xx without one, such as a 304, is treated as final.
    const bool redirected = t->follows_redirects && t->head_status >= 300 && t->head_status < 400 &&
                            t->head_has_location;
    // The final head is the whole answer a head-only caller wants: a body that is slow to come,
    // or never comes, must not turn it into a failure.
    if (!t->request->read_body && !interim && !redirected) {
      t->stopped_after_head = true;
      // Returning fewer bytes than given makes libcurl stop with CURLE_WRITE_ERROR, which finish
      // turns back into success because stopped_after_head is set.
      return 0;
    }
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // For a head-only request, any body data that arrives ends the transfer the same way the header
  // callback does.
  if (!t->request->read_body) {
    t->stopped_after_head = true;
    return 0;  // ends the transfer: the caller only wanted the head
  }
  t->body.append(data, n);
  // total comes from the latest head and is nullopt when that head had no readable Content-Length.
  if (t->request->on_chunk) t->request->on_chunk(n, t->content_length);
  return n;
}

#ifdef QUORVANE_HTTP_OPENSSL
// One trust store per extra CA file for the whole process: the system's certificates (where
// libcurl would look for them) plus the extra file. Loading the system bundle for every
// connection costs tens of milliseconds, which a pass of parallel probes would pay per request.
X509_STORE* shared_trust_store(const std::string& extra_ca_file) {
  static std::mutex mutex;
  static std::map<std::string, X509_STORE*> stores;  // kept for the life of the process
  std::lock_guard lock(mutex);
  // The first call for a given path builds the store; later calls from any thread reuse it under
  // the mutex.
  if (auto it = stores.find(extra_ca_file); it != stores.end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  // A failed allocation is not cached, so a later call tries again. configure then leaves libcurl
  // to load certificates on its own.
  if (!store) return nullptr;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Uses the CA bundle or directory that libcurl reports, when it reports one, and otherwise
  // OpenSSL's default paths.
  if (info->cainfo || info->capath) {
    X509_STORE_load_locations(store, info->cainfo, info->capath);
  } else {
    X509_STORE_set_default_paths(store);
  }
  // A file that fails to load is logged. The store is still cached and used, holding only the
  // system certificates.
  if (!extra_ca_file.empty() &&
      X509_STORE_load_locations(store, extra_ca_file.c_str(), nullptr) != 1) {
    logger()->error("[http] extra CA file {} could not be loaded", extra_ca_file);
  }
  stores.emplace(extra_ca_file, store);
  return store;
}

CURLcode use_shared_store(CURL* /*easy*/, void* ssl_ctx, void* user) {
  X509_STORE* store = static_cast<X509_STORE*>(user);
  // The set1 variant adds a reference for the context, so the cached store is not freed when a
  // connection's context is.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

bool openssl_backend() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // libcurl hands the callback an OpenSSL SSL_CTX only with that backend, so the backend name
  // reported at run time decides whether the shared store can be used.
  return info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL");
}
#endif

// The tighter of the two limits wins. For example, a 30 s client limit and a 5 s request limit
// give 5 s, and neither limit gives 0.
std::chrono::milliseconds effective_timeout(const HttpClientOptions& options,
                                            const HttpRequest& request) {
  if (options.total_timeout && request.timeout)
    return std::min(*options.total_timeout, *request.timeout);
  if (options.total_timeout) return *options.total_timeout;
  if (request.timeout) return *request.timeout;
  return std::chrono::milliseconds(0);  // libcurl: no limit
}

Status configure(Transfer& t, const HttpClientOptions& options, CURLSH* sessions) {
  CURL* easy = curl_easy_init();
  // The handle goes into t.easy at once, so it is cleaned up even when a later check in this
  // function fails.
  if (!easy) return Error{"could not create an HTTP request"};
  t.easy.reset(easy);
  const HttpRequest& r = *t.request;
  auto url = parse_url(r.url);
  // A URL that parse_url refuses becomes this request's error only; libcurl gets the text that
  // parse_url gives back.
  if (!url) return Error{url.error()};
  curl_easy_setopt(easy, CURLOPT_URL, url->text.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  // Keeps libcurl from using signals, which do not mix with transfers running on several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT is not the response head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Only GET and HEAD are accepted; HEAD additionally tells libcurl not to expect a body.
  if (r.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    return Error{"unsupported HTTP method " + r.method};
  }
  // With max_redirects at 0 or below, redirects are not followed, and on_header treats a 3xx head
  // as final.
  if (options.max_redirects > 0) {
    t.follows_redirects = true;
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
  }
  if (sessions) curl_easy_setopt(easy, CURLOPT_SHARE, sessions);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(effective_timeout(options, r).count()));
  // An empty CURLOPT_PROXY switches off every proxy, including the environment's. kEnvironment
  // leaves the option unset, and kExplicit with an empty proxy_url also goes direct.
  if (options.proxy == ProxyMode::kNone) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (options.proxy == ProxyMode::kExplicit)
    curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy_url.c_str());
#ifdef QUORVANE_HTTP_OPENSSL
  // The backend is checked once per process, on the first configured request.
  static const bool shared_store_usable = openssl_backend();
  if (X509_STORE* store =
          shared_store_usable ? shared_trust_store(options.extra_ca_file) : nullptr) {
    // libcurl loads nothing itself; the connection verifies against the shared store.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_shared_store);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store);
  }
#endif
  return ok_status();
}

Result<HttpResponse> finish(Transfer& t, CURLcode code) {
  // A write error caused on purpose by a callback is the head-only success path.
  if (code == CURLE_WRITE_ERROR && t.stopped_after_head) code = CURLE_OK;
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    // libcurl's generic text for the code is followed by its detailed message, when it wrote one.
    if (t.error[0] != '\0') text += ": " + std::string(t.error);
    return Error{text};
  }
  HttpResponse response;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(t.body);
  // When no complete head was seen, the finish time is used instead.
  response.head_at = t.head_seen ? t.head_at : std::chrono::steady_clock::now();
  return response;
}

}  // namespace

// libcurl's shared TLS session store, locked for whichever thread's transfer uses it.
class TlsSessionCache {
 public:
  // If curl_share_init fails, share_ stays null, so share() returns null and requests run without
  // session sharing.
  TlsSessionCache() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &TlsSessionCache::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &TlsSessionCache::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~TlsSessionCache() {
    if (share_) curl_share_cleanup(share_);
  }
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  CURLSH* share() const { return share_; }

 private:
  // One mutex per lock kind lets libcurl hold locks on different kinds of data at once. The modulo
  // keeps the index inside the array.
  static std::mutex& mutex_of(void* self, curl_lock_data data) {
    auto& mutexes = static_cast<TlsSessionCache*>(self)->mutexes_;
    return mutexes[static_cast<std::size_t>(data) % mutexes.size()];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    mutex_of(self, data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { mutex_of(self, data).unlock(); }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  // Created once and shared through the shared_ptr, so copies of this client resume each other's
  // sessions.
  if (options_.resume_tls_sessions) sessions_ = std::make_shared<TlsSessionCache>();
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  // A single request takes the same path as a batch of one.
  return std::move(send_all({request}).front());
}

std::vector<Result<HttpResponse>> HttpClient::send_all(
    const std::vector<HttpRequest>& requests) const {
  // Sized once and never resized, because libcurl's callbacks and CURLOPT_PRIVATE hold pointers to
  // these elements.
  std::vector<Transfer> transfers(requests.size());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  for (size_t i = 0; i < requests.size(); ++i) {
    Transfer& t = transfers[i];
    t.request = &requests[i];
    // Without a multi handle, every request gets the same error and none is started.
    if (!multi) {
      t.outcome = Error{"could not create an HTTP request"};
      continue;
    }
    auto ready = configure(t, options_, sessions_ ? sessions_->share() : nullptr);
    if (!ready) {
      t.outcome = Error{ready.error()};
      continue;
    }
    // Lets the completion loop find the Transfer behind the easy handle that libcurl reports.
    curl_easy_setopt(t.easy.get(), CURLOPT_PRIVATE, &t);
    curl_multi_add_handle(multi.get(), t.easy.get());
  }
  if (multi) {
    int running = 0;
    do {
      // A multi-level failure ends the loop. Transfers that then have no outcome are reported as
      // interrupted below.
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        t->outcome = finish(*t, msg->data.result);
        curl_multi_remove_handle(multi.get(), msg->easy_handle);
      }
      // The loop waits for socket activity only while some transfer still runs.
      if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
    } while (running > 0);
  }
  std::vector<Result<HttpResponse>> out;
  out.reserve(transfers.size());
  for (Transfer& t : transfers) {
    if (!t.outcome) {
      logger()->error("[http] transfer of {} ended without an outcome", t.request->url);
      t.outcome = Error{"the HTTP transfer was interrupted"};
    }
    out.push_back(std::move(*t.outcome));
  }
  for (Transfer& t : transfers) {
    // Handles still in the multi are detached here. multi, declared after transfers, is destroyed
    // first, and the easy handles are destroyed with transfers afterwards.
    if (t.easy && multi) curl_multi_remove_handle(multi.get(), t.easy.get());
  }
  return out;
}

}  // namespace quorvane::support
