#include "support/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace quorvane::support {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

Result<ParsedUrl> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Error{"out of memory"};
  const std::string owned(text);
  if (owned.find_first_of(" \t\r\n") != std::string::npos) return Error{"invalid URL: " + owned};
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error{std::string("invalid URL: ") + curl_url_strerror(rc)};
  auto part = [&](CURLUPart which, std::string& into) {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK) return false;
    into = value;
    curl_free(value);
    return true;
  };
  ParsedUrl parsed;
  if (!part(CURLUPART_URL, parsed.text) || !part(CURLUPART_SCHEME, parsed.scheme)) {
    return Error{"invalid URL: " + owned};
  }
  std::transform(parsed.scheme.begin(), parsed.scheme.end(), parsed.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  part(CURLUPART_USER, parsed.user);
  std::string password;
  parsed.has_password = part(CURLUPART_PASSWORD, password);
  part(CURLUPART_HOST, parsed.host);
  if (parsed.host.empty()) return Error{"invalid URL: no host in " + owned};
  return parsed;
}

Result<std::string> append_query(std::string_view url,
                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return Error{"out of memory"};
  const std::string owned(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return Error{"invalid URL: " + owned};
  }
  for (const auto& [key, value] : pairs) {
    const std::string pair = key + "=" + value;
    if (curl_url_set(handle.get(), CURLUPART_QUERY, pair.c_str(),
                     CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK) {
      return Error{"invalid query for " + owned};
    }
  }
  char* text = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
    return Error{"invalid URL: " + owned};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace quorvane::support
