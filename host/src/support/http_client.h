#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace quorvane::support {

// Which proxy a client follows. The host's own service requests use kNone so they never pass
// through the tunnel the system proxy points at.
enum class ProxyMode {
  kNone,         // every proxy switched off, the environment's included
  kEnvironment,  // libcurl's default: the proxy variables of the environment
};

struct HttpClientOptions {
  // Limit for each request from sending until the whole body is read; none when absent.
  std::optional<std::chrono::milliseconds> total_timeout;
  ProxyMode proxy = ProxyMode::kNone;
  // PEM certificates trusted in addition to the system's store (test and demo builds); empty: none.
  std::string extra_ca_file;
  // Redirects followed before a request fails.
  long max_redirects = 10;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "HEAD"
  std::string url;
  // A tighter limit for this request; the client's total time-out still applies.
  std::optional<std::chrono::milliseconds> timeout;
  // false: the request ends when the response head has arrived; the body is not read.
  bool read_body = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::chrono::steady_clock::time_point head_at;  // when the final response head arrived
};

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
};

// An absolute URL as the parser saw it; `text` is the normalised form to send.
struct ParsedUrl {
  std::string text;
  std::string scheme;  // lower case
  std::string user;
  bool has_password = false;
  std::string host;
};

// Parses an absolute URL (any scheme); relative or malformed text fails.
Result<ParsedUrl> parse_url(std::string_view text);

// Appends form-encoded `key=value` pairs to the URL's query, in the order given.
Result<std::string> append_query(std::string_view url,
                                 const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace quorvane::support
