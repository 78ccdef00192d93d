#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::service::strict_json {

using Value = nlohmann::json;

// Parses `text` as exactly one JSON value with only whitespace around it. Fails on a syntax
// error, invalid UTF-8, a byte-order mark, any object that names a key twice, and nesting
// deeper than the host reads any JSON.
std::optional<Value> parse(std::string_view text);

// Readers of one member of an object. Each returns false when the key is missing or its value
// has another type or does not fit, and leaves `out` alone then.
bool get(const Value& object, const char* key, std::string& out);
bool get(const Value& object, const char* key, bool& out);
bool get(const Value& object, const char* key, std::uint8_t& out);
bool get(const Value& object, const char* key, std::uint32_t& out);

// An optional text: absent and null both give nullopt; any other non-string fails.
bool get_optional(const Value& object, const char* key, std::optional<std::string>& out);

}  // namespace quorvane::service::strict_json
