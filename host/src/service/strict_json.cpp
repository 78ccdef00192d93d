/*
 * Wraps nlohmann::json parsing with stricter rules and adds typed member readers. parse rejects a
 * leading byte-order mark. It also follows the parser's callback events to catch a key repeated
 * within one object. The readers each pull a single member and fail on a missing key or a wrong
 * type, leaving the output untouched.
 */
#include "service/strict_json.h"

#include <limits>
#include <set>
#include <vector>

#include "support/json_reader.h"

namespace quorvane::service::strict_json {
namespace {

// Reads an integer member that must fit [0, max].
template <class T>
bool get_unsigned(const Value& object, const char* key, T& out) {
  // Integers stored as signed are accepted when non-negative, and floats such as 1.0 fail. For
  // example, 300 read into uint8_t exceeds 255 and fails, so out keeps its old value.
  auto it = object.find(key);
  if (it == object.end()) return false;
  std::uint64_t value = 0;
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
  } else if (it->is_number_integer()) {
    const auto signed_value = it->get<std::int64_t>();
    if (signed_value < 0) return false;
    value = static_cast<std::uint64_t>(signed_value);
  } else {
    return false;
  }
  if (value > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(value);
  return true;
}

}  // namespace

std::optional<Value> parse(std::string_view text) {
  // A byte-order mark is not JSON; the library would skip it silently.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // One key set per currently open object, pushed and popped with the object events, so the same
  // key in sibling or nested objects is not counted as a duplicate.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  // The callback only records what it sees and returns true to keep every value; the duplicate
  // flag is checked after the whole parse finishes.
  auto watch = [&](int /*depth*/, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Value::parse_event_t::key:
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  auto value = support::parse_json<Value>(text, watch);
  if (!value || duplicate) return std::nullopt;
  return std::move(value).value();
}

bool get(const Value& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool get(const Value& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool get(const Value& object, const char* key, std::uint8_t& out) {
  return get_unsigned(object, key, out);
}

bool get(const Value& object, const char* key, std::uint32_t& out) {
  return get_unsigned(object, key, out);
}

bool get_optional(const Value& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  // Absent and null both reset out and succeed, whereas the get overloads leave out alone on
  // failure.
  if (it == object.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace quorvane::service::strict_json
