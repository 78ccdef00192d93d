/*
 * Checks the tunnel from the inside by sending HTTP requests through the local SOCKS5 inbound with
 * libcurl. probe_tunnel times one request to the connectivity URL and wants a 2xx status, while
 * get_exit_ip asks a list of echo services in turn for the address traffic leaves from. Both get
 * their handle from build_client, which initialises libcurl once per process and sets the proxy,
 * timeout and redirect options. Echo bodies are decoded with the charset named in Content-Type
 * before the address text is checked, and in test-hook builds environment variables may replace
 * the built-in URLs.
 */
#include "tunnel/probes.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <QByteArray>
#include <QStringDecoder>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "support/process.h"

#ifndef QUORVANE_CONNECTIVITY_URL
#define QUORVANE_CONNECTIVITY_URL "http://connectivitycheck.gstatic.com/generate_204"
#endif
#ifndef QUORVANE_IP_ECHO_URLS
#define QUORVANE_IP_ECHO_URLS "https://ifconfig.me/ip https://ipinfo.io/ip https://api.ipify.org/"
#endif

namespace quorvane::tunnel {
namespace {

using Clock = std::chrono::steady_clock;
// Whole-transfer limits, redirects included, one per request: get_exit_ip may spend up to 8 s on
// each URL it tries.
constexpr long kProbeTimeoutMs = 6'000;
constexpr long kEchoTimeoutMs = 8'000;
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIpBytes = 64;
constexpr long kSuccessLow = 200;
constexpr long kSuccessHigh = 299;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

void init_curl_once() {
  static std::once_flag once;
  // call_once makes the global initialisation run once even when several threads build clients at
  // the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t discard_body(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
  // Reporting every byte as handled lets the transfer go on; libcurl aborts a transfer when a
  // write callback returns less.
  return size * count;
}

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string curl_text(CURLcode code, const char* detail) {
  const std::string base = curl_easy_strerror(code);
  if (detail == nullptr || *detail == '\0') return base;
  return fmt::format("{}: {}", base, detail);
}

// A client whose every request goes through the SOCKS5 inbound, names resolved locally.
struct ProbeClient {
  CurlHandle curl;
  // libcurl writes error details here; the client lives on the heap so the address given to
  // CURLOPT_ERRORBUFFER stays valid while the Result holding it moves.
  char detail[CURL_ERROR_SIZE] = {};
};

Result<std::unique_ptr<ProbeClient>> build_client(std::uint16_t local_port, long timeout_ms,
                                                  const char* proxy_failure,
                                                  const char* client_failure) {
  init_curl_once();
  auto client = std::make_unique<ProbeClient>();
  client->curl.reset(curl_easy_init());
  // The prefixes begin each message: probe_tunnel passes its own, get_exit_ip empty ones, so a
  // failure there reads as the bare libcurl text.
  if (!client->curl) return Error{fmt::format("{}{}", client_failure, "curl_easy_init failed")};
  CURL* c = client->curl.get();
  const std::string proxy = fmt::format("socks5://127.0.0.1:{}", local_port);
  if (CURLcode rc = curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str()); rc != CURLE_OK) {
    return Error{fmt::format("{}{}", proxy_failure, curl_easy_strerror(rc))};
  }
  // An empty no-proxy list: the environment must not route any host around the tunnel.
  if (CURLcode rc = curl_easy_setopt(c, CURLOPT_NOPROXY, ""); rc != CURLE_OK) {
    return Error{fmt::format("{}{}", proxy_failure, curl_easy_strerror(rc))};
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, client->detail);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which a multi-threaded process
  // cannot rely on.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  return client;
}

std::vector<std::string> split_urls(std::string_view list) {
  std::vector<std::string> urls;
  while (!list.empty()) {
    const auto end = list.find(' ');
    // Runs of spaces give empty pieces, which are skipped here: "a  b " yields "a" and "b".
    if (end != 0) urls.emplace_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return urls;
}

std::string charset_of(const std::string& content_type) {
  std::string lower;
  for (const char c : content_type)
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  // The search runs on a lower-cased copy of equal length, so the offset fits the original; 8 is
  // the length of "charset=" and the value keeps its case: 'text/plain; Charset="ISO-8859-1"'
  // gives ISO-8859-1.
  std::string value = content_type.substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '"')) value.erase(0, 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '"')) value.pop_back();
  return value;
}

std::string trim_unicode(const std::string& text) {
  // decode_lossy_trimmed trims Unicode white space; the text is already valid UTF-8.
  return support::decode_lossy_trimmed(text);
}

// Test and demo builds only: end-to-end runs point the probes at servers of their own.
const char* build_setting(const char* env_name, const char* built_in) {
#ifdef QUORVANE_TEST_HOOKS
  if (const char* value = std::getenv(env_name); value != nullptr && *value != '\0') return value;
#else
  (void)env_name;
#endif
  return built_in;
}

}  // namespace

std::string connectivity_check_url() {
  return build_setting("QUORVANE_CONNECTIVITY_URL", QUORVANE_CONNECTIVITY_URL);
}

std::vector<std::string> ip_echo_urls() {
  return split_urls(build_setting("QUORVANE_IP_ECHO_URLS", QUORVANE_IP_ECHO_URLS));
}

std::string decode_body(const std::string& body, const std::string& content_type) {
  const std::string charset = charset_of(content_type);
  if (!charset.empty()) {
    QStringDecoder decoder(charset.c_str());
    // UTF-8, and names Qt does not know, fall through to decode_lossy.
    if (decoder.isValid() && decoder.name() != std::string_view("UTF-8")) {
      const QString text = decoder.decode(QByteArray::fromStdString(body));
      return text.toStdString();
    }
  }
  return support::decode_lossy(body);
}

Result<std::uint64_t> probe_tunnel(std::uint16_t local_port, const std::string& url) {
  // The clock starts before the client is built, so setup and any redirects count in the figure.
  const auto started = Clock::now();
  auto client = build_client(local_port, kProbeTimeoutMs, "代理配置失败: ", "客户端构建失败: ");
  if (!client) return Error{client.error()};
  CURL* c = (*client)->curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard_body);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return Error{fmt::format("探测失败: {}", curl_text(rc, (*client)->detail))};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // With redirects followed this is the final response's status, so a 301 leading to a 204 passes.
  if (status < kSuccessLow || status > kSuccessHigh) {
    return Error{fmt::format("探测返回状态 {}", status)};
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

Result<std::string> get_exit_ip(std::uint16_t local_port, const std::vector<std::string>& urls) {
  auto client = build_client(local_port, kEchoTimeoutMs, "", "");
  if (!client) return Error{client.error()};
  CURL* c = (*client)->curl.get();
  for (const auto& url : urls) {
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    (*client)->detail[0] = '\0';
    if (curl_easy_perform(c) != CURLE_OK) continue;
    const char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    const std::string text = trim_unicode(decode_body(body, type != nullptr ? type : ""));
    // A non-empty text under 64 bytes with no '<' counts as an address; an HTML page, such as an
    // error page, is skipped for the next URL.
    if (!text.empty() && text.size() < kMaxIpBytes && text.find('<') == std::string::npos) {
      return text;
    }
  }
  return Error{"无法获取出口 IP"};
}

}  // namespace quorvane::tunnel
