#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.h"

namespace quorvane::shell {

// The argument object of a call, read from the JSON text the page sent, within the host's
// nesting limit. The error says what is wrong with the text:
// "invalid args for command `name`: <reason>".
Result<Json> parse_args(std::string_view text, std::string_view command);

// Reads one argument of a command the way the bridge reports failures:
// "invalid args `key` for command `name`: <reason>".
template <class T>
Result<T> read_arg(const Json& args, std::string_view key, std::string_view command);

template <>
Result<std::string> read_arg(const Json& args, std::string_view key, std::string_view command);
template <>
Result<std::uint16_t> read_arg(const Json& args, std::string_view key, std::string_view command);
template <>
Result<bool> read_arg(const Json& args, std::string_view key, std::string_view command);
template <>
Result<std::vector<std::string>> read_arg(const Json& args, std::string_view key,
                                          std::string_view command);
template <>
Result<Json> read_arg(const Json& args, std::string_view key, std::string_view command);

}  // namespace quorvane::shell
