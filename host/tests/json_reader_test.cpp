/*
 * Tests parse_json, which parses text into either nlohmann json type and returns a result whose
 * error is a readable message. It also tests json_nesting_error, which checks depth before any
 * parsing. Depth is capped at kMaxJsonDepth, and the library's exception tag is stripped from
 * every message. An optional callback sees each parse event.
 */
#include "support/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvane::support {
namespace {

using ::testing::HasSubstr;

// Wraps inner in depth brackets on each side: nested_arrays(2, "1") gives "[[1]]".
std::string nested_arrays(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonReader, NestingUpToTheLimitParsesDeeperIsRefusedBeforeParsing) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::string brackets_in_text(1000, '[');
  // An object is one level too: {"a": with kMaxJsonDepth - 1 arrays is exactly at the limit, and
  // with kMaxJsonDepth arrays it is one past. The escaped quote in "\"[[[" must not end the
  // string, or the brackets after it would be counted.
  const Case cases[] = {
      {"at the limit", nested_arrays(kMaxJsonDepth), true},
      {"objects and arrays both count", R"({"a":)" + nested_arrays(kMaxJsonDepth - 1) + "}", true},
      {"one level more", nested_arrays(kMaxJsonDepth + 1), false},
      {"object one level more", R"({"a":)" + nested_arrays(kMaxJsonDepth) + "}", false},
      // The shape that overflowed the stack when the object was copied.
      {"60,000 levels inside an object", R"({"a":)" + nested_arrays(60'000) + R"(,"b":1})", false},
      {"60,000 unclosed levels", std::string(60'000, '['), false},
      {"brackets inside strings do not count",
       R"({"a":")" + brackets_in_text + R"(","b":"\"[[[","c":[1]})", true},
  };
  for (const auto& c : cases) {
    auto plain = parse_json<nlohmann::json>(c.text);
    auto ordered = parse_json<nlohmann::ordered_json>(c.text);
    EXPECT_EQ(plain.ok(), c.accepted) << c.name;
    EXPECT_EQ(ordered.ok(), c.accepted) << c.name;
    // Both readers must agree on ok(); the message is checked only on the plain reader's refusals.
    if (!c.accepted && !plain.ok()) {
      EXPECT_EQ(plain.error(), "the JSON text nests deeper than 256 levels") << c.name;
    }
  }
  // The limit is a parameter: three levels against a limit of 2 are refused, while two levels give
  // nullopt.
  EXPECT_EQ(json_nesting_error(nested_arrays(3), 2), "the JSON text nests deeper than 2 levels");
  EXPECT_EQ(json_nesting_error(nested_arrays(2), 2), std::nullopt);
}

TEST(JsonReader, ErrorsSayWhatIsWrongWithTheText) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each expected text need only be a substring; the first two pin the line and column of the
  // failure.
  const Case cases[] = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input"},
      {"nope",
       "parse error at line 1, column 2: syntax error while parsing value - invalid "
       "literal; last read: 'no'"},
      {R"({"a":1} x)", "; expected end of input"},
      {R"({"line":"\ud800"})", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"({"line":"\udc00"})", "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"[\"\xff\"]", "invalid string: ill-formed UTF-8 byte"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json<nlohmann::ordered_json>(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_THAT(parsed.error(), HasSubstr(c.expected)) << c.text;
    EXPECT_THAT(parsed.error(), ::testing::Not(HasSubstr("[json.exception"))) << c.text;
  }
}

TEST(JsonReader, CallbackSeesTheParseAndValuesKeepTheirOrder) {
  int keys = 0;
  auto parsed = parse_json<nlohmann::ordered_json>(
      R"({"z":1,"a":{"m":[true,null]}})",
      [&](int, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        // The bool adds 1 per key event: "z", "a" and "m" make 3.
        keys += event == nlohmann::ordered_json::parse_event_t::key;
        return true;
      });
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(keys, 3);
  // ordered_json keeps insertion order, so "z" still comes before "a" in the dump.
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":{"m":[true,null]}})");
}

}  // namespace
}  // namespace quorvane::support
