// The stand-in service's calls of a connected client: the configuration and the heartbeat.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/service/api_test_util.h"
#include "support/service/service_state.h"

namespace quorvane::testing {
namespace {

// The Pro account has auto_only node selection, a limit of 1000000 and 1000 already used. The
// lapsed account ended a day ago and the free account has no membership; config refuses both with
// NO_MEMBERSHIP.
Json clients_document() {
  return Json::parse(R"({
    "accounts": [
      {"email": "ada@example.com", "password": "correct-horse",
       "membership": {"level_name": "Pro", "node_selection_mode": "auto_only", "end_date": "+30d",
                      "traffic_limit": 1000000}, "traffic_used": 1000},
      {"email": "lapsed@example.com", "password": "correct-horse",
       "membership": {"end_date": "-1d"}},
      {"email": "free@example.com", "password": "correct-horse"}
    ]})");
}

// device_record is the numeric device id from the login answer, apart from the device_id the
// client chose; xray_uuid is the device's credential, which config must return.
struct Session {
  std::string token;
  std::string device_id;
  std::int64_t device_record = 0;
  std::string xray_uuid;
};

class ClientRoutesTest : public StandinApiTest {
 protected:
  void SetUp() override { start(clients_document()); }

  Session sign_in(const std::string& email = "ada@example.com",
                  const std::string& device = "mac-1") {
    ApiAnswer a = login(email, device);
    EXPECT_EQ(a.status, 200) << a.text;
    // A failed sign-in gives an empty Session; its empty token makes later calls fail as
    // unauthenticated instead of crashing.
    if (a.status != 200) return {};
    return Session{a.data()["tokens"]["access_token"], a.data()["device"]["device_id"],
                   a.data()["device"]["id"], a.data()["device"]["xray_uuid"]};
  }
  // Node 7 and relays 3 and 4 are what the heartbeat test later finds stored on the device.
  ApiAnswer beat(const Session& s, std::int64_t up, std::int64_t down) {
    return api_->post("/client/heartbeat",
                      Json{{"device_id", s.device_id},
                           {"connected_node_id", 7},
                           {"active_relay_ids", Json::array({3, 4})},
                           {"client_version", "1.0.13"},
                           {"upload", up},
                           {"download", down},
                           {"lang", "en"}},
                      s.token);
  }
  // Reads the first account's stored counter straight from the state, without a request.
  std::int64_t traffic_used() {
    return standin_.state().snapshot()["accounts"][0]["traffic_used"].get<std::int64_t>();
  }
};

TEST_F(ClientRoutesTest, TheConfigurationCarriesTheDevicesCredentialsAndTheMembership) {
  const Session s = sign_in();
  ApiAnswer a = api_->get("/client/config?country_code=JP&client_version=1.0.13&lang=en", s.token);
  ASSERT_EQ(a.status, 200) << a.text;
  const Json& data = a.data();
  EXPECT_EQ(data["user"]["uuid"], s.xray_uuid);
  // The config e-mail joins the account id and the device record id with "_", so each device of an
  // account gets its own address.
  EXPECT_EQ(data["user"]["email"], std::to_string(data["user"]["id"].get<int>()) + "_" +
                                       std::to_string(s.device_record) + "@user.quorvane.local");
  EXPECT_EQ(data["membership"]["node_selection_mode"], "auto_only");
  EXPECT_EQ(data["membership"]["is_active"], true);
  EXPECT_EQ(data["membership"]["traffic_used"], 1000);
  EXPECT_EQ(data["membership"]["level_name"], "Pro");
  EXPECT_FALSE(data["nodes"].empty()) << "nodes and template come from the fixture";
  EXPECT_TRUE(data["client_template"].is_object());

  // Another fixture through the settings: the relay configuration.
  standin_.state().update_settings(Json{{"client_config", "client_config_relay.json"}});
  // Changing client_config in the settings switches the fixture used for the next config answer.
  ApiAnswer relay = api_->get("/client/config", s.token);
  ASSERT_EQ(relay.status, 200);
  EXPECT_FALSE(relay.data()["cn_relay_servers"].empty());
}

TEST_F(ClientRoutesTest, TheCatalogueNamesCountriesInTheAskedLanguage) {
  const Session s = sign_in();
  struct Case {
    std::string query;
    std::string japan;
    std::string united_states;
  };
  // A region tag falls back to its base language, except that zh-CN and zh-TW give different
  // names. An unknown language, or none, gives English. In the default fixture node 1 is in Japan
  // and node 5 in the United States.
  const std::vector<Case> cases = {
      {"?lang=zh-CN", "日本", "美国"},
      {"?lang=zh-TW", "日本", "美國"},
      {"?lang=en", "Japan", "United States"},
      {"?lang=en-GB", "Japan", "United States"},       // the base language
      {"?lang=ja-JP", "日本", "アメリカ"},             // the base language
      {"?lang=fr", "Japan", "United States"},          // not given: English
      {"?country_code=JP", "Japan", "United States"},  // no language: English
  };
  // Returns a null Json when no node has the id, so a missing node fails the comparison.
  auto country_of = [](const Json& data, int id) {
    for (const auto& node : data["nodes"]) {
      if (node["id"] == id) return node["country_name"];
    }
    return Json();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ApiAnswer a = api_->get("/client/config" + c.query, s.token);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(country_of(a.data(), 1), c.japan);
    EXPECT_EQ(country_of(a.data(), 5), c.united_states);
  }

  // A configuration a test hands the stand-in is answered the same way.
  Json routed = ServiceStandin::client_fixture("client_config_relay.json");
  // A configuration a test supplies through set_client_route is still given country names in the
  // asked language.
  standin_.set_client_route("", "/client/config", ClientRoute{200, routed});
  ApiAnswer english = api_->get("/client/config?lang=en", s.token);
  ASSERT_EQ(english.status, 200) << english.text;
  EXPECT_EQ(country_of(english.data(), 3), std::string("Singapore"));
  EXPECT_EQ(country_of(api_->get("/client/config?lang=zh-CN", s.token).data(), 3),
            std::string("新加坡"));
}

TEST_F(ClientRoutesTest, ConfigurationRefusals) {
  const Session ada = sign_in();
  const Session lapsed = sign_in("lapsed@example.com");
  const Session free_user = sign_in("free@example.com");
  struct Case {
    const char* name;
    std::string target;
    std::string token;
    int status;
    const char* code;
  };
  // NO_MEMBERSHIP covers both an ended membership and no membership at all; country_code must have
  // exactly two letters.
  const std::vector<Case> cases = {
      {"no token", "/client/config", "", 401, "MISSING_TOKEN"},
      {"membership ended", "/client/config", lapsed.token, 403, "NO_MEMBERSHIP"},
      {"never a member", "/client/config", free_user.token, 403, "NO_MEMBERSHIP"},
      {"country code of three letters", "/client/config?country_code=JPN", ada.token, 400,
       "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiAnswer a = api_->get(c.target, c.token);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.code(), c.code);
  }
  for (const char* code : {"NO_RELAY_AVAILABLE", "NO_RELAY_PATH_AVAILABLE"}) {
    // The config_refusal knob makes config answer 409 with the named code, and setting it to null
    // clears it.
    standin_.state().set_knobs(Json{{"config_refusal", code}});
    ApiAnswer a = api_->get("/client/config", ada.token);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), code);
  }
  standin_.state().set_knobs(Json{{"config_refusal", nullptr}});
  EXPECT_EQ(api_->get("/client/config", ada.token).status, 200);
}

TEST_F(ClientRoutesTest, HeartbeatsCountTrafficAndMarkTheDeviceOnline) {
  const Session s = sign_in();
  ApiAnswer first = beat(s, 100, 400);
  ASSERT_EQ(first.status, 200) << first.text;
  // Each beat adds upload plus download to traffic_used: 1000 + 100 + 400 = 1500, zeros add
  // nothing, and then 10 + 20 gives 1530, which membership status reports too.
  EXPECT_EQ(first.data()["traffic_used"], 1500);
  EXPECT_EQ(first.data()["traffic_limit"], 1000000);
  EXPECT_EQ(first.data()["force_disconnect"], false);
  EXPECT_EQ(first.data()["config_updated"], false);
  EXPECT_FALSE(first.data().contains("relay_delta"));
  EXPECT_FALSE(first.data().contains("announcement"));
  EXPECT_EQ(beat(s, 0, 0).data()["traffic_used"], 1500);
  EXPECT_EQ(beat(s, 10, 20).data()["traffic_used"], 1530);
  EXPECT_EQ(api_->get("/membership/status", s.token).data()["traffic_used"], 1530);

  const Json device = standin_.state().snapshot()["accounts"][0]["devices"][0];
  EXPECT_EQ(device["is_online"], true);
  EXPECT_EQ(device["last_heartbeat"]["connected_node_id"], 7);
  EXPECT_EQ(device["last_heartbeat"]["active_relay_ids"], Json::array({3, 4}));
  // 181 seconds without a beat must be enough for is_online to turn false.
  standin_.state().advance_clock(181);
  EXPECT_EQ(standin_.state().snapshot()["accounts"][0]["devices"][0]["is_online"], false);
}

TEST_F(ClientRoutesTest, KnobsAnswerEachHeartbeatBranchOnce) {
  const Session s = sign_in();
  const Json delta = Json::parse(
      R"({"add": [{"id": 9, "server_ip": "127.0.0.1", "server_port": 443}], "remove": [3]})");
  const Json notice = Json::parse(R"({"id": 77, "type": "maintenance", "title": "Tonight"})");
  // All four branches are armed at once; each knob must shape exactly one answer and then be used
  // up.
  standin_.state().set_knobs(Json{{"heartbeat",
                                   {{"relay_delta", delta},
                                    {"config_updated", true},
                                    {"announcement", notice},
                                    {"force_disconnect", "maintenance"}}}});
  // A forced disconnect comes alone; the rest waits for the next beat.
  ApiAnswer forced = beat(s, 1, 1);
  EXPECT_EQ(forced.data()["force_disconnect"], true);
  EXPECT_EQ(forced.data()["disconnect_reason"], "maintenance");
  EXPECT_FALSE(forced.data().contains("relay_delta"));

  ApiAnswer changes = beat(s, 1, 1);
  EXPECT_EQ(changes.data()["force_disconnect"], false);
  EXPECT_EQ(changes.data()["relay_delta"], delta);
  EXPECT_EQ(changes.data()["config_updated"], true);
  EXPECT_EQ(changes.data()["announcement"], notice);

  // By the third beat every knob has been used up, so the answer carries none of the extras.
  ApiAnswer quiet = beat(s, 1, 1);
  EXPECT_FALSE(quiet.data().contains("relay_delta"));
  EXPECT_EQ(quiet.data()["config_updated"], false);
  EXPECT_FALSE(quiet.data().contains("announcement"));
}

TEST_F(ClientRoutesTest, TheServiceDisconnectsWhenTrafficOrMembershipRunsOut) {
  const Session s = sign_in();
  // 1000 already used + 999000 reaches the limit of 1000000 exactly, and that is already enough to
  // force a disconnect.
  ApiAnswer exhausted = beat(s, 999000, 0);
  EXPECT_EQ(exhausted.data()["traffic_used"], 1000000);
  EXPECT_EQ(exhausted.data()["force_disconnect"], true);
  EXPECT_EQ(exhausted.data()["disconnect_reason"], "traffic_exhausted");

  // Resetting usage to 0 makes the membership end date, now a minute in the past, the only reason
  // left for the disconnect.
  standin_.state().upsert_account(Json{
      {"email", "ada@example.com"}, {"traffic_used", 0}, {"membership", {{"end_date", "-1m"}}}});
  ApiAnswer lapsed = beat(s, 1, 1);
  EXPECT_EQ(lapsed.data()["disconnect_reason"], "membership_expired");
}

TEST_F(ClientRoutesTest, HeartbeatRefusalsCountNothing) {
  const Session s = sign_in();
  Json good{{"device_id", s.device_id}, {"upload", 5}, {"download", 5}};
  // The good body with one member changed, or left out.
  const auto with = [&](const char* key, std::optional<Json> value) {
    Json b = good;
    if (value) {
      b[key] = *value;
    } else {
      b.erase(key);
    }
    return b.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  // A missing device_id has its own code, NO_DEVICE; an unknown device gets 403. Upload and
  // download must be non-negative integers given as numbers.
  const std::vector<Case> cases = {
      {"no device id", with("device_id", std::nullopt), 400, "NO_DEVICE"},
      {"another device", with("device_id", "someone-else"), 403, "DEVICE_NOT_FOUND"},
      {"negative upload", with("upload", -1), 400, "VALIDATION_ERROR"},
      {"fractional download", with("download", 1.5), 400, "VALIDATION_ERROR"},
      {"upload as text", with("upload", "5"), 400, "VALIDATION_ERROR"},
      {"no download", with("download", std::nullopt), 400, "VALIDATION_ERROR"},
      {"relays not a list", with("active_relay_ids", 3), 400, "VALIDATION_ERROR"},
      {"body a list", "[]", 400, "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiAnswer a = api_->send("POST", "/client/heartbeat", c.body, s.token);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.code(), c.code);
  }
  // After all the refusals, usage is still 1000 and no heartbeat is stored, so each refusal
  // happens before anything is counted.
  EXPECT_EQ(traffic_used(), 1000);
  EXPECT_TRUE(standin_.state().snapshot()["accounts"][0]["devices"][0]["last_heartbeat"].is_null());
}

TEST_F(ClientRoutesTest, ARemovedDeviceEndsItsSession) {
  const Session s = sign_in();
  // Emptying the device list removes the device behind the session.
  standin_.state().upsert_account(Json{{"email", "ada@example.com"}, {"devices", Json::array()}});
  // Where the request acts for the device, the client hears that the device is gone.
  for (const char* path : {"/client/config"}) {
    ApiAnswer a = api_->get(path, s.token);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.code(), "DEVICE_NOT_FOUND");
  }
  EXPECT_EQ(beat(s, 1, 1).code(), "DEVICE_NOT_FOUND");
  // Routes that act for the device answer 403 DEVICE_NOT_FOUND, while the profile treats the whole
  // session as revoked.
  ApiAnswer profile = api_->get("/user/profile", s.token);
  EXPECT_EQ(profile.status, 401);
  EXPECT_EQ(profile.code(), "SESSION_REVOKED");
}

}  // namespace
}  // namespace quorvane::testing
