/*
 * Turns the JSON argument text that a page sends with a command into typed values and bridge-style
 * error messages. parse_args checks only that the text is an object. Each read_arg specialization
 * looks its key up through find_arg and then checks the type, so every failure names both the key
 * and the command. describe renders the offending value for the message, as in invalid type:
 * string "x", expected u16.
 */
#include "shell/args.h"

#include <fmt/format.h>

#include <limits>

#include "support/json_reader.h"

namespace quorvane::shell {
namespace {

// Names the JSON type and, for scalars, the value itself; strings go through dump, so they appear
// quoted and escaped.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error arg_error(std::string_view key, std::string_view command, std::string_view reason) {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

// The value under `key`, or the missing-key error.
Result<const Json*> find_arg(const Json& args, std::string_view key, std::string_view command) {
  // Args that are not an object also produce the missing-key error rather than a type error.
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  // The reason repeats the command and key, e.g. invalid args `path` for command `open`: command
  // open missing required key path.
  return arg_error(key, command, fmt::format("command {} missing required key {}", command, key));
}

Error type_error(std::string_view key, std::string_view command, const Json& value,
                 std::string_view expected) {
  return arg_error(key, command, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

}  // namespace

// Only the top-level type is checked here. A top-level array, for example, is reported by
// type_name as array; members are checked later by read_arg.
Result<Json> parse_args(std::string_view text, std::string_view command) {
  auto parsed = support::parse_json<Json>(text);
  if (!parsed) {
    return Error{fmt::format("invalid args for command `{}`: {}", command, parsed.error())};
  }
  if (!parsed->is_object()) {
    return Error{
        fmt::format("invalid args for command `{}`: the argument text is a JSON {}, "
                    "expected an object",
                    command, parsed->type_name())};
  }
  return parsed;
}

template <>
Result<std::string> read_arg(const Json& args, std::string_view key, std::string_view command) {
  auto found = find_arg(args, key, command);
  // The error text is moved into a new Error because Result<const Json*> and the return type
  // differ.
  if (!found) return Error{found.error()};
  const Json& v = **found;
  if (!v.is_string()) return type_error(key, command, v, "a string");
  return v.get<std::string>();
}

template <>
Result<std::uint16_t> read_arg(const Json& args, std::string_view key, std::string_view command) {
  auto found = find_arg(args, key, command);
  if (!found) return Error{found.error()};
  const Json& v = **found;
  // is_number_integer holds for both signed and unsigned storage, so only floats such as 8.0 fail
  // as a type error here.
  if (!v.is_number_integer()) return type_error(key, command, v, "u16");
  // Unsigned storage is compared directly, while signed storage must also be non-negative. For
  // example, 65535 passes, while 65536 and -1 fail with invalid value rather than invalid type.
  bool in_range = v.is_number_unsigned()
                      ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max()
                      : v.get<std::int64_t>() >= 0 &&
                            v.get<std::int64_t>() <= std::numeric_limits<std::uint16_t>::max();
  if (!in_range) {
    return arg_error(key, command, fmt::format("invalid value: {}, expected u16", describe(v)));
  }
  // Reading as int64 is exact here, because the value is already known to lie in 0..65535.
  return static_cast<std::uint16_t>(v.get<std::int64_t>());
}

template <>
Result<bool> read_arg(const Json& args, std::string_view key, std::string_view command) {
  auto found = find_arg(args, key, command);
  if (!found) return Error{found.error()};
  const Json& v = **found;
  if (!v.is_boolean()) return type_error(key, command, v, "a boolean");
  return v.get<bool>();
}

template <>
Result<std::vector<std::string>> read_arg(const Json& args, std::string_view key,
                                          std::string_view command) {
  auto found = find_arg(args, key, command);
  if (!found) return Error{found.error()};
  const Json& v = **found;
  // Every element must be a string; the first one that is not fails, and the message describes
  // that element rather than the array.
  if (!v.is_array()) return type_error(key, command, v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    if (!item.is_string()) return type_error(key, command, item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <>
Result<Json> read_arg(const Json& args, std::string_view key, std::string_view command) {
  auto found = find_arg(args, key, command);
  if (!found) return Error{found.error()};
  // Returns a copy of the raw value without any type check; an explicit null is returned as is,
  // not treated as missing.
  return **found;
}

}  // namespace quorvane::shell
