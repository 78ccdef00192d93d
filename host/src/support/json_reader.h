#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quorvane::support {

// How many levels of arrays and objects any JSON the host reads from outside may nest: command
// arguments, service answers, files. Every genuine text stays far below it. The library copies
// and serialises values recursively, so a deeper document would overflow the stack; it is
// refused before it is parsed.
inline constexpr int kMaxJsonDepth = 256;

// Nothing when `text` nests at most `max_depth` levels, else why it is refused. Counts brackets
// outside strings in one pass; a text that is not JSON at all is left for the parser to refuse.
std::optional<std::string> json_nesting_error(std::string_view text, int max_depth = kMaxJsonDepth);

// The library's parse error without its exception tag, e.g. "parse error at line 1, column 3:
// syntax error while parsing value - invalid literal; last read: 'nu'".
std::string describe_parse_error(const nlohmann::json::exception& error);

// Parses `text` as exactly one JSON document within the depth limit, as `Json`
// (nlohmann::json or nlohmann::ordered_json). `callback` sees every parse event, as the
// library's own parser callback does. The error says what is wrong with the text.
template <class Json>
Result<Json> parse_json(std::string_view text,
                        typename Json::parser_callback_t callback = nullptr) {
  if (auto deep = json_nesting_error(text)) return Error{*deep};
  try {
    return Json::parse(text.begin(), text.end(), std::move(callback));
  } catch (const nlohmann::json::exception& e) {
    return Error{describe_parse_error(e)};
  }
}

}  // namespace quorvane::support
