/*
 * Checks JSON text for excessive nesting in one bracket-counting pass and strips the exception tag
 * from nlohmann::json error messages. parse_json in the header runs the check before parsing and
 * reports failures through describe_parse_error.
 */
#include "support/json_reader.h"

namespace quorvane::support {

std::optional<std::string> json_nesting_error(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // For example, with max_depth 2, "[{[" is refused at its third bracket.
        if (++depth > max_depth) {
          return "the JSON text nests deeper than " + std::to_string(max_depth) + " levels";
        }
        break;
      case ']':
      case '}':
        // A stray closer never takes depth below zero, so it cannot make room for extra levels
        // later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

std::string describe_parse_error(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace quorvane::support
