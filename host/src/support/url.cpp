#include "support/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

namespace quorvane::support {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                             "https", "ws",   "wss"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The text a browser parses: leading and trailing C0 controls and spaces trimmed, every tab and
// line break removed.
std::string clean_input(std::string_view text) {
  while (!text.empty() && is_c0_control_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_control_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme before the first ":", lower case; empty when the text has none (a relative URL).
std::string scheme_of(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      std::string scheme(text.substr(0, i));
      std::ranges::transform(scheme, scheme.begin(), to_lower);
      return scheme;
    }
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// Percent-encodes what a URL component cannot carry as it is (`extra` adds delimiters).
std::string percent_encode(std::string_view text, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F ||
        std::string_view("\"<>`{}").find(c) != std::string_view::npos ||
        extra.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// What the URL rules find in an authority ("user:password@host:port"): the credentials before the
// last "@", the user name up to their first ":".
struct Authority {
  std::string user;
  std::string password;
  std::string host_port;
};

Authority split_authority(std::string_view authority) {
  Authority out;
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    out.host_port = std::string(authority);
    return out;
  }
  const std::string_view credentials = authority.substr(0, at);
  const auto colon = credentials.find(':');
  out.user = std::string(credentials.substr(0, colon));
  if (colon != std::string_view::npos) out.password = std::string(credentials.substr(colon + 1));
  out.host_port = std::string(authority.substr(at + 1));
  return out;
}

Result<ParsedUrl> invalid(std::string_view text, std::string_view why) {
  return Error{"invalid URL: " + std::string(why) + " in " + std::string(text)};
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view text) {
  const std::string input = clean_input(text);
  ParsedUrl parsed;
  parsed.scheme = scheme_of(input);
  if (parsed.scheme.empty()) return invalid(text, "no scheme");
  std::string_view rest = std::string_view(input).substr(parsed.scheme.size() + 1);
  const bool special = std::ranges::find(kSpecialSchemes, parsed.scheme) != kSpecialSchemes.end();
  if (parsed.scheme == "file") {
    // A file URL carries no credentials and is never sent; it only has to read as absolute.
    parsed.text = input;
    return parsed;
  }

  // Special schemes take any run of "/" and "\" before the authority ("https:host" included);
  // other schemes have an authority only after "//" and are otherwise an opaque path.
  const std::string_view separators = special ? "/\\" : "/";
  if (special) {
    while (!rest.empty() && separators.find(rest.front()) != std::string_view::npos)
      rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    parsed.text = input;
    return parsed;
  }
  const auto authority_end = rest.find_first_of(special ? "/\\?#" : "/?#");
  const Authority authority = split_authority(rest.substr(0, authority_end));
  std::string tail(authority_end == std::string_view::npos ? std::string_view()
                                                           : rest.substr(authority_end));
  if (special) {
    // In a special URL's path a backslash is a slash; the query and fragment keep theirs.
    const auto path_end = std::min(tail.find_first_of("?#"), tail.size());
    std::replace(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(path_end), '\\', '/');
    if (path_end == 0) tail.insert(0, "/");
  }
  parsed.user = percent_encode(authority.user, "@/:?#");
  parsed.has_password = !authority.password.empty();
  if (authority.host_port.empty()) {
    if (special) return invalid(text, "no host");
    if (!parsed.user.empty() || parsed.has_password)
      return invalid(text, "credentials without a host");
  }
  std::string credentials = parsed.user;
  if (parsed.has_password) credentials += ":" + percent_encode(authority.password, "@/?#");
  std::string rebuilt = parsed.scheme + "://" + (credentials.empty() ? "" : credentials + "@") +
                        authority.host_port + percent_encode(tail, "");
  if (authority.host_port.empty()) {
    parsed.text = std::move(rebuilt);
    return parsed;
  }

  // The host and port are checked by libcurl's parser, which also gives the form to send.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Error{"out of memory"};
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, rebuilt.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return invalid(text, curl_url_strerror(rc));
  auto part = [&](CURLUPart which, std::string& into) {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK) return false;
    into = value;
    curl_free(value);
    return true;
  };
  if (!part(CURLUPART_URL, parsed.text)) return invalid(text, "unreadable");
  part(CURLUPART_HOST, parsed.host);
  if (parsed.host.empty()) return invalid(text, "no host");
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
