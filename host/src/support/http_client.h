#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/url.h"

namespace quorvane::support {

// Which proxy a client follows. The host's own service requests use kNone so they never pass
// through the tunnel the system proxy points at.
enum class ProxyMode {
  kNone,         // every proxy switched off, the environment's included
  kEnvironment,  // libcurl's default: the proxy variables of the environment
  kExplicit,     // `proxy_url` (empty: direct), as the system's proxy settings name it
};

struct HttpClientOptions {
  // Limit for each request from sending until the whole body is read; none when absent.
  std::optional<std::chrono::milliseconds> total_timeout;
  ProxyMode proxy = ProxyMode::kNone;
  std::string proxy_url;  // with kExplicit, e.g. "http://127.0.0.1:10808" or "socks5://..."
  // PEM certificates trusted in addition to the system's store (test and demo builds); empty: none.
  std::string extra_ca_file;
  // Redirects followed before a request fails.
  long max_redirects = 10;
  // The client (and its copies) keeps the TLS sessions its servers hand out and offers them on its
  // next connection to the same server, which then skips the certificate exchange. Each request
  // still opens a connection of its own.
  bool resume_tls_sessions = false;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "HEAD"
  std::string url;
  // A tighter limit for this request; the client's total time-out still applies.
  std::optional<std::chrono::milliseconds> timeout;
  // false: the request ends as soon as the final response head has arrived; the body is neither
  // read nor waited for.
  bool read_body = true;
  // Called for every piece of the body with its length and the announced Content-Length
  // (nullopt when the header is missing or not a plain decimal number).
  std::function<void(std::size_t length, std::optional<std::uint64_t> total)> on_chunk;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::chrono::steady_clock::time_point head_at;  // when the final response head arrived
};

class TlsSessionCache;

// A blocking HTTP client over libcurl. Cheap to copy; every request uses its own connection.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  Result<HttpResponse> send(const HttpRequest& request) const;

  // Runs all requests at the same time on the calling thread and answers in request order.
  std::vector<Result<HttpResponse>> send_all(const std::vector<HttpRequest>& requests) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
  std::shared_ptr<TlsSessionCache> sessions_;  // with `resume_tls_sessions`
};

}  // namespace quorvane::support
