// The stand-in service as a whole: hostile requests, the test control routes, state documents.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/service/api_test_util.h"
#include "support/service/service_state.h"

namespace quorvane::testing {
namespace {

// Tests the service as a whole: the default demo account, refusal of malformed or oversized
// bodies, validation of state documents, and the control routes under /__standin that load state,
// add accounts, inject faults, move the clock and set knobs. Each test starts the service with its
// default state, so the demo account is there unless a test replaces the state. Control routes are
// called with raw requests, and service routes with post and get. The last state test checks that
// a state read back and loaded again is unchanged, apart from its now member and sessions.
class StandinControlTest : public StandinApiTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(StandinControlTest, TheDefaultStateHasTheDemoAccountReadyToConnect) {
  ApiAnswer login = api_->post("/auth/login", Json{{"email", "demo@quorvane.test"},
                                                   {"password", "quorvane-demo"},
                                                   {"device_id", "demo-mac"},
                                                   {"device_type", "macos"},
                                                   {"device_name", "Demo Mac"}});
  ASSERT_EQ(login.status, 200) << login.text;
  const std::string token = login.data()["tokens"]["access_token"];
  ApiAnswer status = api_->get("/membership/status", token);
  EXPECT_EQ(status.data()["membership"]["is_active"], true);
  // Used traffic must still be below the limit for the account to count as ready.
  EXPECT_LT(status.data()["traffic_used"].get<std::int64_t>(),
            status.data()["traffic_limit"].get<std::int64_t>());
  EXPECT_EQ(api_->get("/client/config", token).status, 200);
}

TEST_F(StandinControlTest, HostileBodiesAreRefusedAndTheServiceGoesOn) {
  // deep is 10000 open brackets followed by as many closes. big is an email string of 1 MiB plus
  // the surrounding JSON.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string big = "{\"email\":\"" + std::string(1 << 20, 'a') + "\"}";
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"deep nesting", deep, 400},
      {"deep nesting in an object", "{\"a\":" + deep + "}", 400},
      {"one megabyte", big, 413},
      {"invalid UTF-8", "{\"email\":\"\xff\xfe\"}", 400},
      {"truncated", "{\"email\":", 400},
      {"null", "null", 400},
      {"number", "12", 400},
  };
  // Each listed POST route gets every case, so no route's body reading is left out.
  for (const char* path :
       {"/auth/login", "/auth/refresh", "/auth/register", "/auth/send-code", "/auth/remove-device",
        "/auth/verify-web-login-token", "/auth/web-login-token", "/client/heartbeat", "/devices",
        "/user/referrals/apply"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      ApiAnswer a = api_->send("POST", path, c.body);
      // Routes that need a session may refuse the caller before reading the body.
      if (a.status == 401) continue;
      EXPECT_EQ(a.status, c.status) << a.text.substr(0, 200);
      // All of these refusals, including 413, carry VALIDATION_ERROR.
      EXPECT_EQ(a.code(), "VALIDATION_ERROR");
    }
  }
  // A 5 MiB body on login still answers 413. The health check then shows the service kept running
  // after all the refusals.
  ApiAnswer huge = api_->send("POST", "/auth/login", std::string(5 << 20, ' '));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(api_->get("/health").status, 200);
}

TEST_F(StandinControlTest, StateDocumentsThatDoNotReadChangeNothing) {
  // Snapshot of the default accounts for comparison after the refused loads.
  const Json before = api_->raw("GET", "/__standin/state").data()["accounts"];
  ASSERT_FALSE(before.empty());
  struct Case {
    const char* name;
    std::string document;
    const char* names;  // what the refusal must name
  };
  // Each document breaks one rule, and the message must name the member at fault. For example,
  // "accounts[1].email" is named for a second address that matches the first once case is ignored.
  const std::vector<Case> cases = {
      {"unknown member", R"({"accounts": [{"email": "a@b.cd", "pasword": "x"}]})", "pasword"},
      {"bad e-mail", R"({"accounts": [{"email": "a b@c.de"}]})", "accounts[0].email"},
      {"same e-mail twice", R"({"accounts": [{"email": "a@b.cd"}, {"email": "A@b.cd"}]})",
       "accounts[1].email"},
      {"bad time", R"({"accounts": [{"email": "a@b.cd", "membership": {"end_date": "soon"}}]})",
       "end_date"},
      {"bad status", R"({"accounts": [{"email": "a@b.cd", "status": "gone"}]})", "status"},
      {"bad setting", R"({"settings": {"max_devices": -1}})", "max_devices"},
      {"not JSON", "{", "JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiAnswer a = api_->raw("PUT", "/__standin/state", c.document);
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body["error"]["message"].get<std::string>().find(c.names), std::string::npos)
        << a.text;
  }
  // A refused document must leave the accounts exactly as they were, not partly loaded.
  EXPECT_EQ(api_->raw("GET", "/__standin/state").data()["accounts"], before);
}

TEST_F(StandinControlTest, ControlRoutesSetStateAtRunTime) {
  // Replaces the whole state: only kim remains, and access tokens live 30 s.
  ApiAnswer loaded = api_->raw("PUT", "/__standin/state", R"({
    "settings": {"access_token_ttl_s": 30},
    "accounts": [{"email": "kim@example.com", "password": "kim-password"}]})");
  ASSERT_EQ(loaded.status, 200) << loaded.text;
  ASSERT_EQ(loaded.data()["accounts"].size(), 1U);
  EXPECT_EQ(loaded.data()["accounts"][0]["has_password"], true);
  EXPECT_EQ(loaded.data()["settings"]["access_token_ttl_s"], 30);

  ApiAnswer added = api_->raw(
      "POST", "/__standin/accounts",
      R"({"email": "lee@example.com", "password": "lee-password", "membership": {"end_date": "+7d"}})");
  ASSERT_EQ(added.status, 200) << added.text;
  // "+7d" is read relative to the service clock, so the new membership is active at once.
  EXPECT_EQ(added.data()["membership"]["is_active"], true);
  const ApiAnswer login =
      api_->post("/auth/login", Json{{"email", "lee@example.com"}, {"password", "lee-password"}});
  ASSERT_EQ(login.status, 200) << login.text;
  const std::string token = login.data()["tokens"]["access_token"];

  // Queues a fault for the profile route with its own status and code.
  ASSERT_EQ(
      api_->raw("POST", "/__standin/faults",
                R"([{"path": "/user/profile", "status": 503, "code": "SERVICE_UNAVAILABLE"}])")
          .status,
      200);
  ApiAnswer faulted = api_->get("/user/profile", token);
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.code(), "SERVICE_UNAVAILABLE");
  EXPECT_EQ(api_->get("/user/profile", token).status, 200) << "a fault answers once";

  // A pass-through fault only holds the request back; the route then answers as it would.
  ASSERT_EQ(api_->raw("POST", "/__standin/faults",
                      R"([{"path": "/user/profile", "delay_ms": 300, "pass_through": true}])")
                .status,
            200);
  const auto held_from = std::chrono::steady_clock::now();
  EXPECT_EQ(api_->get("/user/profile", token).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - held_from, std::chrono::milliseconds(300));
  EXPECT_EQ(api_->raw("POST", "/__standin/faults",
                      R"([{"path": "/user/profile", "status": 503, "pass_through": true}])")
                .status,
            400)
      << "a pass-through fault with an answer of its own is refused";

  // 31 s is past the 30-second token lifetime set above, so the token from the earlier login is
  // now refused.
  ASSERT_EQ(api_->raw("POST", "/__standin/clock", R"({"advance_s": 31})").status, 200);
  EXPECT_EQ(api_->get("/user/profile", token).code(), "INVALID_TOKEN");
  // The knobs route refuses this heartbeat document with 400.
  EXPECT_EQ(
      api_->raw("POST", "/__standin/knobs", R"({"heartbeat": {"force_disconnect": 5}})").status,
      400);
}

TEST_F(StandinControlTest, AStateReadBackIsTheSameState) {
  // invited_by and avatar_url are set so the round trip also covers these members.
  standin_.state().upsert_account(Json{{"email", "lee@example.com"},
                                       {"password", "lee-password"},
                                       {"invited_by", "demo@quorvane.test"},
                                       {"avatar_url", "https://cdn.example/lee.png"}});
  // The login adds a device and a session to lee's account before the state is read.
  ASSERT_EQ(api_->post("/auth/login", Json{{"email", "lee@example.com"},
                                           {"password", "lee-password"},
                                           {"device_id", "lee-mac"}})
                .status,
            200);
  Json before = api_->raw("GET", "/__standin/state").data();
  // Loads the document exactly as it was read.
  ApiAnswer again = api_->raw("PUT", "/__standin/state", before.dump());
  ASSERT_EQ(again.status, 200) << again.text;
  Json after = again.data();
  // Sessions are not part of a state document.
  for (Json* state : {&before, &after}) {
    // now is dropped from both, so only accounts and settings are compared.
    state->erase("now");
    for (auto& a : (*state)["accounts"]) a.erase("sessions");
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(
      api_->post("/auth/login", Json{{"email", "lee@example.com"}, {"password", "lee-password"}})
          .status,
      200)
      << "the password hash reads back";
}

TEST_F(StandinControlTest, ARequestThatTheServiceDoesNotKnowIsRefused) {
  ApiAnswer a = api_->post("/auth/nothing-here", Json::object());
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "NOT_FOUND");
}

}  // namespace
}  // namespace quorvane::testing
