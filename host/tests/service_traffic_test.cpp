// The stand-in service's traffic statistics and announcements.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service/api_test_util.h"
#include "support/service/service_state.h"

namespace quorvane::testing {
namespace {

// One GiB in bytes; the seeded counts are whole multiples of it (10737418240 is 10 GiB, 5368709120
// is 5 GiB, 536870912 is half a GiB), so results can be compared in GB.
constexpr std::int64_t kGiB = 1LL << 30;

// Seeds two accounts and five announcements. The Pro account carries 5 GiB of traffic_used on its
// own, apart from a usage history at today, one, three, ten and forty days back. The second
// account has no membership. Announcement 2 is pinned and localised, 4 is limited to zh-CN, and
// the last one has a string id and no created_at.
Json traffic_document() {
  return Json::parse(R"({
    "accounts": [
      {"email": "ada@example.com", "password": "correct-horse",
       "membership": {"level_name": "Pro", "plan_name": "Pro Monthly", "end_date": "+30d",
                      "traffic_limit": 10737418240},
       "traffic_used": 5368709120,
       "devices": [{"device_id": "ada-phone", "device_name": "Phone", "device_type": "ios"}],
       "usage": [
         {"at": "now", "node_id": 3, "device_id": "ada-phone", "upload": 1073741824, "download": 2147483648},
         {"at": "-1d", "node_id": 1, "device_id": "ada-phone", "upload": 0, "download": 1073741824},
         {"at": "-3d", "node_id": 3, "device_id": "ada-phone", "upload": 0, "download": 1073741824},
         {"at": "-10d", "node_id": 8, "device_id": "ada-phone", "upload": 0, "download": 536870912},
         {"at": "-40d", "node_id": 1, "device_id": "ada-phone", "upload": 0, "download": 1073741824}]},
      {"email": "free@example.com", "password": "correct-horse"}
    ],
    "announcements": [
      {"id": 1, "type": "info", "title": "Old news", "created_at": "-20d"},
      {"id": 2, "type": "maintenance", "title": {"en": "Maintenance tonight", "zh-CN": "今晚维护"},
       "content": {"en": "Line one\nLine two", "zh-CN": "第一行"}, "is_pinned": true,
       "priority": 5, "created_at": "-30d", "link_url": "https://status.example/"},
      {"id": 3, "type": "update", "title": "Version 1.0.14", "created_at": "-1d"},
      {"id": 4, "type": "warning", "title": "Only in Chinese", "langs": ["zh-CN"], "created_at": "-2h"},
      {"id": "no-date", "type": "mystery", "title": "Undated"}
    ]})");
}

class TrafficTest : public StandinApiTest {
 protected:
  void SetUp() override { start(traffic_document()); }

  // Returns the titles in the order served, asked without a session token; a non-200 answer is
  // reported, but the titles are still read.
  std::vector<Json> titles(const std::string& query) {
    ApiAnswer a = api_->get("/client/announcements" + query);
    EXPECT_EQ(a.status, 200) << a.text;
    std::vector<Json> out;
    for (const auto& n : a.data()["announcements"]) out.push_back(n["title"]);
    return out;
  }
};

// Traced: the heartbeat adds 1 GiB of download on node 7. Today is the seeded 1 GiB up and 2 GiB
// down plus the heartbeat: 4 total, 1 up, 3 down. Seven days add yesterday's 1 GiB and three days
// ago's 1 GiB for 6. Thirty days add the 0.5 GiB from ten days back for 6.5. Membership use is the
// 5 GiB traffic_used plus the heartbeat, 6 of 10 GiB, which is 60 percent.
TEST_F(TrafficTest, TheStatisticsAddTheHistoryAndTheHeartbeatsUp) {
  const std::string token = token_for("ada@example.com", "ada-mac");
  ApiAnswer beat = api_->post(
      "/client/heartbeat",
      Json{{"device_id", "ada-mac"}, {"connected_node_id", 7}, {"upload", 0}, {"download", kGiB}},
      token);
  ASSERT_EQ(beat.status, 200) << beat.text;

  ApiAnswer a = api_->get("/client/traffic?lang=en&tz=UTC", token);
  ASSERT_EQ(a.status, 200) << a.text;
  const Json& d = a.data();
  EXPECT_EQ(d["level_name"], "Pro");
  EXPECT_EQ(d["plan_name"], "Pro Monthly");
  EXPECT_FALSE(d["expires_at"].get<std::string>().empty());
  // From character 8 on, an ISO date holds the day and the time, so the reset falls on the first
  // of a month at midnight UTC.
  EXPECT_EQ(d["traffic_reset_at"].get<std::string>().substr(8), "01T00:00:00Z");
  EXPECT_EQ(d["membership_traffic"]["usage_percent"], 60.0) << "5 GiB of history plus 1 GiB";
  EXPECT_EQ(d["membership_traffic"]["used_gb"], 6.0);
  EXPECT_EQ(d["membership_traffic"]["limit_gb"], 10.0);
  EXPECT_EQ(d["today"], Json::parse(R"({"total_gb": 4.0, "uplink_gb": 1.0, "downlink_gb": 3.0})"));
  EXPECT_EQ(d["yesterday"]["total_gb"], 1.0);
  EXPECT_EQ(d["last_7_days"]["total_gb"], 6.0);
  EXPECT_EQ(d["last_30_days"]["total_gb"], 6.5) << "40 days ago is left out";

  // Seven days, oldest first: index 6 is today, 5 is yesterday, 3 is three days back, and 0 is six
  // days back, which has no usage.
  ASSERT_EQ(d["daily_trend"].size(), 7U);
  EXPECT_EQ(d["daily_trend"][6]["total_bytes"], 4 * kGiB) << "oldest first, today last";
  EXPECT_EQ(d["daily_trend"][5]["downlink_bytes"], kGiB);
  EXPECT_EQ(d["daily_trend"][3]["total_bytes"], kGiB);
  EXPECT_EQ(d["daily_trend"][0]["total_bytes"], 0);
  // After the ten-character date comes local midnight with the offset of the zone asked for, here
  // UTC.
  EXPECT_EQ(d["daily_trend"][6]["date"].get<std::string>().substr(10), "T00:00:00+00:00");

  std::vector<std::pair<Json, std::string>> nodes;
  // Node 3 leads with 4 GiB (today's 3 plus three days ago's 1), node 8 comes last with 0.5 GiB,
  // and nodes 1 and 7 fall between them.
  for (const auto& n : d["by_node"]) nodes.emplace_back(n["node_id"], n["node_name"]);
  const std::vector<std::pair<Json, std::string>> expected = {
      {3, "Singapore 01"}, {1, "Tokyo 01"}, {7, "London 01"}, {8, "Sydney 01"}};
  EXPECT_EQ(nodes, expected) << "largest first, ties in node order";
  EXPECT_EQ(d["by_node"][0]["country_code"], "SG");
  ASSERT_EQ(d["by_device"].size(), 2U);
  EXPECT_EQ(d["by_device"][0]["device_name"], "Phone");
  // The phone's 5.5 GiB is 3 + 1 + 1 + 0.5, its history without the entry from forty days back;
  // the Mac entry comes from the heartbeat's device.
  EXPECT_EQ(d["by_device"][0]["total_gb"], 5.5);
  EXPECT_EQ(d["by_device"][1]["device_name"], "Mac");
}

TEST_F(TrafficTest, DaysFollowTheTimeZoneAskedFor) {
  const std::string token = token_for("ada@example.com", "ada-mac");
  ApiAnswer tokyo = api_->get("/client/traffic?tz=Asia%2FTokyo", token);
  ASSERT_EQ(tokyo.status, 200) << tokyo.text;
  // Tokyo is east of UTC, so today's bucket starts at local midnight with a +09:00 offset.
  const std::string date = tokyo.data()["daily_trend"][6]["date"];
  EXPECT_EQ(date.substr(10), "T00:00:00+09:00") << date;

  struct Case {
    const char* name;
    std::string target;
    std::string token;
    int status;
    const char* code;
  };
  // An unknown zone name is a validation error, an empty token means there is no session, and the
  // seeded account without membership gets 403.
  const std::vector<Case> cases = {
      {"unknown zone", "/client/traffic?tz=Mars%2FOlympus", token, 400, "VALIDATION_ERROR"},
      {"no session", "/client/traffic", "", 401, "MISSING_TOKEN"},
      {"no membership", "/client/traffic", token_for("free@example.com"), 403, "NO_MEMBERSHIP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiAnswer a = api_->get(c.target, c.token);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.code(), c.code);
  }
}

TEST_F(TrafficTest, AnnouncementsComePinnedFirstThenNewestInTheLanguageAsked) {
  // Pinned comes first whatever its age, then newest first, with the undated entry ahead of the
  // dated ones. The zh-CN-only entry is dropped for en. For zh-CN the localised title is picked,
  // while plain-string titles pass through unchanged.
  EXPECT_EQ(titles("?lang=en"),
            (std::vector<Json>{"Maintenance tonight", "Undated", "Version 1.0.14", "Old news"}));
  EXPECT_EQ(titles("?lang=zh-CN"), (std::vector<Json>{"今晚维护", "Undated", "Only in Chinese",
                                                      "Version 1.0.14", "Old news"}));
  EXPECT_EQ(titles("").size(), 5U) << "no language: every announcement";

  const Json pinned = api_->get("/client/announcements?lang=en").data()["announcements"][0];
  EXPECT_EQ(pinned["content"], "Line one\nLine two");
  EXPECT_EQ(pinned["link_url"], "https://status.example/");
  EXPECT_EQ(pinned["is_pinned"], true);
  EXPECT_EQ(pinned["priority"], 5);
  EXPECT_EQ(pinned["type"], "maintenance");
  const Json undated = api_->get("/client/announcements?lang=en").data()["announcements"][1];
  EXPECT_FALSE(undated.contains("created_at"));
  EXPECT_FALSE(undated.contains("content"));
  EXPECT_EQ(undated["type"], "mystery") << "unknown types are the client's to show";

  // Replacing the list is all or nothing: an entry with only an id gets 400, and the list set
  // before it stays.
  ASSERT_EQ(api_->raw("PUT", "/__standin/announcements",
                      R"([{"id": 9, "type": "info", "title": "Fresh"}])")
                .status,
            200);
  EXPECT_EQ(titles("?lang=en"), (std::vector<Json>{"Fresh"}));
  ApiAnswer bad = api_->raw("PUT", "/__standin/announcements", R"([{"id": 10}])");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(titles("?lang=en"), (std::vector<Json>{"Fresh"}));
}

}  // namespace
}  // namespace quorvane::testing
