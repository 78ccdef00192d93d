#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace quorvane::support {

// An absolute URL as the parser saw it; `text` is the normalised form to send.
struct ParsedUrl {
  std::string text;
  std::string scheme;         // lower case
  std::string user;           // percent-encoded; empty when there is none
  bool has_password = false;  // a non-empty password
  std::string host;           // empty for a URL without an authority ("mailto:a@b")
};

// Parses an absolute URL (any scheme) the way browsers do for what decides whether it is
// absolute and what its scheme, user name and password are: surrounding C0 controls and spaces
// and inner tabs and line breaks are dropped, "http(s):host", "https:/host" and backslashes read
// as "https://host/". Host and port are checked by libcurl. Relative or malformed text fails.
Result<ParsedUrl> parse_url(std::string_view text);

// Appends form-encoded `key=value` pairs to the URL's query, in the order given.
Result<std::string> append_query(std::string_view url,
                                 const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace quorvane::support
