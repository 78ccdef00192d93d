#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/args.h"

namespace quorvane::shell {

// An argument the caller may leave out or send as null; present values are read as read_arg reads
// them, with the same error texts.
template <class T>
Result<std::optional<T>> read_optional_arg(const Json& args, std::string_view key,
                                           std::string_view command) {
  if (!args.is_object()) return std::optional<T>{};
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<T>{};
  auto value = read_arg<T>(args, key, command);
  if (!value) return Error{value.error()};
  return std::optional<T>(std::move(value).value());
}

// An integer argument within [min, max]; `expected` names the type in the error ("u32", "i32").
inline Result<std::int64_t> read_integer_arg(const Json& args, std::string_view key,
                                             std::string_view command, std::int64_t min,
                                             std::int64_t max, std::string_view expected) {
  auto value = read_arg<Json>(args, key, command);
  if (!value) return Error{value.error()};
  const Json& v = *value;
  bool in_range = false;
  std::int64_t number = 0;
  if (v.is_number_unsigned()) {
    in_range = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max);
    if (in_range) number = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    number = v.get<std::int64_t>();
    in_range = true;
  }
  if (!in_range || number < min || number > max) {
    return Error{fmt::format("invalid args `{}` for command `{}`: invalid value: {}, expected {}",
                             key, command, v.dump(-1, ' ', false, Json::error_handler_t::replace),
                             expected)};
  }
  return number;
}

}  // namespace quorvane::shell
