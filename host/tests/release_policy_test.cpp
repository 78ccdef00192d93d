// Version strings and the evaluation of a release policy.

#include "service/release_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/endpoint.h"

namespace quorvane::service {
namespace {

// Loose parsing reads up to three dot-separated pieces; a piece that is not all digits, allowing
// one leading plus, counts as 0, missing pieces are 0, and extra pieces are ignored, so
// "1.2.3-beta" gives third piece 0 and "4294967296" overflows to 0.
TEST(SemverTest, ParsesLoosely) {
  struct Case {
    std::string text;
    VersionTriple triple;
  };
  const Case cases[] = {
      {"1.0.13", {1, 0, 13}},
      {"1.2", {1, 2, 0}},
      {"", {0, 0, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"v1.2.3", {0, 2, 3}},
      {"1.2.3-beta", {1, 2, 0}},
      {"+1.2.3", {1, 2, 3}},
      {"1..3", {1, 0, 3}},
      {"4294967296.1.1", {0, 1, 1}},
      {" 1.2.3", {0, 2, 3}},
      {"4294967295.0.1", {4294967295u, 0, 1}},
      {"++1.-2.+", {0, 0, 0}},
      {"07.1.1", {7, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semver(c.text), c.triple) << '"' << c.text << '"';
}

// compare_semver answers -1, 0 or 1 on the loosely parsed triples, so "v2.0.0" reads as 0.0.0 and
// sorts below 1.0.0, and "1.2" equals "1.2.0".
TEST(SemverTest, ComparesPieceByPiece) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1},   {"1.2", "1.2.0", 0},     {"v2.0.0", "1.0.0", -1},
      {"1.0.13", "1.0.14", -1}, {"2.0.0", "1.99.99", 1}, {"4294967295.0.0", "1.0.0", 1},
      {"1.0.13", "1.0.13", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_semver(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// Strict versions need exactly three digit-only pieces, no leading zero except a lone 0, each at
// most 4294967295, with no sign, suffix or surrounding spaces.
TEST(SemverTest, StrictVersionTest) {
  for (const char* ok : {"1.0.13", "0.0.0", "4294967295.0.0", "10.20.30"})
    EXPECT_TRUE(valid_version(ok)) << ok;
  for (const char* bad : {"01.0.0", "1.0", "1.0.0.0", "+1.0.0", "1.0.0-beta", "1..0",
                          "4294967296.0.0", "", "1.0.00", " 1.0.0", "1.0.0 ", "a.b.c", "1.0."}) {
    EXPECT_FALSE(valid_version(bad)) << '"' << bad << '"';
  }
}

// An available macos policy for darwin-aarch64 with an https url; callers vary latest, minimum and
// url.
PlatformRelease policy(std::optional<std::string> latest,
                       std::optional<std::string> minimum = std::nullopt,
                       std::optional<std::string> url = "https://dl.example/q.dmg") {
  return PlatformRelease{
      "macos",        "darwin-aarch64", true, std::move(latest), std::move(minimum),
      std::move(url), "notes"};
}

// Evaluates for client 1.0.13 on macos aarch64; nullopt means the policy gives no result, and
// every result must echo the current version with an empty force_message.
std::optional<std::string> status_of(const PlatformRelease& p) {
  auto r = p.result("1.0.13", "macos", "aarch64");
  if (!r) return std::nullopt;
  EXPECT_EQ(r->force_message, "");
  EXPECT_EQ(r->current_version, "1.0.13");
  return r->status;
}

TEST(PolicyResultTest, StatusTable) {
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    PlatformRelease policy;
    std::optional<std::string> status;
  };
  auto tag = [](std::optional<std::string> release_platform) {
    PlatformRelease p = policy("1.0.14");
    p.release_platform = std::move(release_platform);
    return p;
  };
  PlatformRelease unavailable{
      "macos", "nonsense", false, "junk", "9.9.9", "http://plain.example", std::nullopt};
  // The same unavailable policy under platform darwin gives no result, so the platform is checked
  // even when the release is unavailable.
  PlatformRelease darwin = unavailable;
  darwin.platform = "darwin";
  // Release platform must match exactly; latest must be strict; minimum is empty or strict and not
  // above latest; the url must be https without user or password, scheme case and surrounding
  // whitespace tolerated. Minimum above 1.0.13 forces, a newer latest offers, otherwise ok.
  const Case cases[] = {
      {"unavailable is ok whatever it holds", unavailable, "ok"},
      {"platform darwin", darwin, none},
      {"release platform missing", tag(std::nullopt), none},
      {"release platform macos-aarch64", tag("macos-aarch64"), none},
      {"release platform darwin-x86_64", tag("darwin-x86_64"), none},
      {"release platform in other case", tag("Darwin-aarch64"), none},
      {"newer latest", policy("1.0.14"), "update_available"},
      {"same latest", policy("1.0.13"), "ok"},
      {"older latest", policy("1.0.12"), "ok"},
      {"minimum reached by latest only", policy("1.0.14", "1.0.14"), "force_update"},
      {"minimum met", policy("1.0.14", "1.0.13"), "update_available"},
      {"empty minimum", policy("1.0.14", ""), "update_available"},
      {"minimum above latest", policy("1.0.14", "1.0.15"), none},
      {"invalid minimum", policy("1.0.14", "1.0"), none},
      {"latest 1.0", policy("1.0"), none},
      {"latest 01.0.14", policy("01.0.14"), none},
      {"latest missing", policy(std::nullopt), none},
      {"http url", policy("1.0.14", none, "http://dl.example/q.dmg"), none},
      {"relative url", policy("1.0.14", none, "/q.dmg"), none},
      {"url with user", policy("1.0.14", none, "https://me@dl.example/q.dmg"), none},
      {"url with password", policy("1.0.14", none, "https://:pw@dl.example/q.dmg"), none},
      {"url missing", policy("1.0.14", none, none), none},
      {"upper-case scheme", policy("1.0.14", none, "HTTPS://dl.example/q.dmg"), "update_available"},
      {"url in spaces", policy("1.0.14", none, " https://dl.example/q.dmg\n"), "update_available"},
      {"url without slashes", policy("1.0.14", none, "https:dl.example/q.dmg"), "update_available"},
      {"url with empty credentials", policy("1.0.14", none, "https://:@dl.example/q.dmg"),
       "update_available"},
      {"scheme-relative url", policy("1.0.14", none, "//dl.example/q.dmg"), none},
      {"url with user after a backslash", policy("1.0.14", none, "https:\\me@dl.example"), none},
  };
  for (const Case& c : cases) EXPECT_EQ(status_of(c.policy), c.status) << c.name;
}

TEST(PolicyResultTest, CopiesTheFieldsUnchecked) {
  PlatformRelease unavailable{
      "macos", std::nullopt, false, "junk", std::nullopt, "http://plain.example/x", "c"};
  // For an unavailable policy latest, url and changelog are copied without checks, and a missing
  // minimum becomes an empty string.
  auto r = unavailable.result("1.0.13", "macos", "aarch64");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            (VersionCheckResult{"ok", "1.0.13", "junk", "", "http://plain.example/x", "c", ""}));
  EXPECT_EQ(to_json(*r).dump(),
            R"({"status":"ok","current_version":"1.0.13","latest_version":"junk","min_version":"",)"
            R"("update_url":"http://plain.example/x","changelog":"c","force_message":""})");
}

TEST(PolicyJsonTest, ReadsStrictlyAndWritesCompactly) {
  // Surrounding whitespace and unknown keys are accepted; platform and available are the only
  // required fields and absent optional fields read as missing.
  auto p = parse_platform_release(
      R"( {"platform":"macos","available":true,"latest_version":"1.0.14","min_version":null,"x":{"y":1}} )");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (PlatformRelease{"macos", std::nullopt, true, "1.0.14", std::nullopt, std::nullopt,
                                 std::nullopt}));
  // Writing emits all seven keys in a fixed order, with null for each missing field.
  EXPECT_EQ(
      write_platform_release(*p),
      R"({"platform":"macos","release_platform":null,"available":true,"latest_version":"1.0.14",)"
      R"("min_version":null,"url":null,"changelog":null})");
  const PlatformRelease full{"macos", "darwin-aarch64", false, "1.0.14",
                             "1.0.1", "https://u/é",    "a\nb"};
  // Non-ASCII text and newlines survive a write and read round trip.
  EXPECT_EQ(parse_platform_release(*write_platform_release(full)), full);

  // Rejected: a missing or null required field, a wrong type, a duplicate key, trailing text, a
  // non-object, and empty input.
  for (const char* bad : {
           R"({"available":true})",
           R"({"platform":"macos"})",
           R"({"platform":"macos","available":"true"})",
           R"({"platform":null,"available":true})",
           R"({"platform":"macos","available":true,"url":5})",
           R"({"platform":"macos","available":true,"available":false})",
           R"({"platform":"macos","available":true} x)",
           R"([])",
           "",
       }) {
    EXPECT_FALSE(parse_platform_release(bad).has_value()) << bad;
  }
}

TEST(PolicyJsonTest, Envelope) {
  // The message key is ignored; success must be a boolean and data, when not null, must be a whole
  // policy.
  auto ok = parse_release_envelope(
      R"({"success":true,"data":{"platform":"macos","available":false},"message":"x"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success);
  ASSERT_TRUE(ok->data.has_value());
  // Null or absent data reads as no policy, which the check treats as unusable.
  auto null_data = parse_release_envelope(R"({"success":true,"data":null})");
  ASSERT_TRUE(null_data.has_value());
  EXPECT_FALSE(null_data->data.has_value());
  auto no_data = parse_release_envelope(R"({"success":false})");
  ASSERT_TRUE(no_data.has_value());
  EXPECT_FALSE(no_data->success);
  // A missing success, a policy without available, a numeric success, non-JSON and a duplicate key
  // each reject the envelope.
  for (const char* bad : {R"({"data":null})", R"({"success":true,"data":{"platform":"macos"}})",
                          R"({"success":1})", "<html>", R"({"success":true,"success":true})"}) {
    EXPECT_FALSE(parse_release_envelope(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorvane::service
