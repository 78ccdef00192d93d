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
