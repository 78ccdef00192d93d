// The stand-in service's sign-in, session and account routes, over real HTTPS requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service/api_test_util.h"
#include "support/service/service_state.h"

namespace quorvane::testing {
namespace {

// Every account with a password in accounts_document() uses this one, so login_body's default
// signs any of them in; tests pass another password only to reach the wrong-password or length
// checks.
constexpr char kPassword[] = "correct-horse";

// Five accounts cover each login branch: an active Pro member, a suspended account, a banned
// account, one with no password (the tests expect NO_PASSWORD for it), and one whose membership
// end date lies a day in the past. The settings allow 2 devices and give access tokens 600
// seconds, and the device-limit and token-lifetime tests depend on both values.
Json accounts_document() {
  return Json::parse(R"({
    "settings": {"max_devices": 2, "access_token_ttl_s": 600},
    "accounts": [
      {"email": "ada@example.com", "password": "correct-horse", "nickname": "Ada",
       "membership": {"level_name": "Pro", "end_date": "+30d", "traffic_limit": 1000000}},
      {"email": "sus@example.com", "password": "correct-horse", "status": "suspended"},
      {"email": "ban@example.com", "password": "correct-horse", "status": "banned"},
      {"email": "oauth@example.com"},
      {"email": "lapsed@example.com", "password": "correct-horse",
       "membership": {"end_date": "-1d"}}
    ]})");
}

// Builds a complete, valid login body; each refusal case changes one argument, so only one
// validation rule fails at a time.
Json login_body(const std::string& email, const std::string& device_id = "mac-1",
                const std::string& password = kPassword) {
  return Json{{"email", email},         {"password", password},   {"lang", "en"},
              {"device_id", device_id}, {"device_type", "macos"}, {"device_name", "Ada's Mac"}};
}

// SetUp loads accounts_document() before each test, so every test starts from the same five
// accounts and settings.
class AccountRoutesTest : public StandinApiTest {
 protected:
  void SetUp() override { start(accounts_document()); }

  // Signs in and answers the login data.
  Json sign_in(const std::string& email = "ada@example.com", const std::string& device = "mac-1") {
    ApiAnswer a = api_->post("/auth/login", login_body(email, device));
    EXPECT_EQ(a.status, 200) << a.text;
    // ASSERT cannot be used in a function that returns a value, so a failed sign-in is reported
    // with EXPECT and an empty object comes back; the caller then fails on its own checks.
    return a.status == 200 ? a.data() : Json::object();
  }
  // Reads the service's state without HTTP, so a test can see what a route stored, or that a
  // refusal stored nothing; index 0 is the first account of the document.
  Json accounts() { return standin_.state().snapshot().at("accounts"); }
};

TEST_F(AccountRoutesTest, LoginAnswersTheSessionTheClientStores) {
  // The e-mail has spaces around it and upper-case letters, yet the account must be found and the
  // answer must carry the lower-case stored form.
  ApiAnswer a = api_->post("/auth/login", login_body("  ADA@example.com "));
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["success"], true);
  const Json& data = a.data();
  EXPECT_EQ(data["user"]["email"], "ada@example.com");
  EXPECT_EQ(data["user"]["nickname"], "Ada");
  EXPECT_EQ(data["device"]["device_id"], "mac-1");
  EXPECT_TRUE(data["device"]["id"].is_number_integer());
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(data["device"]["xray_uuid"].get<std::string>().size(), 36U);
  for (const char* key : {"access_token", "refresh_token", "client_token"}) {
    EXPECT_FALSE(data["tokens"][key].get<std::string>().empty()) << key;
  }
  // exp minus iat must equal the document's access_token_ttl_s of 600.
  const Json claims = jwt_payload(data["tokens"]["access_token"]);
  ASSERT_TRUE(claims.is_object());
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 600);
  // iat must follow the service's own clock to within 5 seconds, so advance_clock in later tests
  // really moves tokens toward expiry.
  EXPECT_NEAR(static_cast<double>(claims["iat"].get<std::int64_t>()),
              static_cast<double>(standin_.state().now()), 5);

  const std::string token = data["tokens"]["access_token"];
  // The access token alone must open both the profile and the membership route.
  ApiAnswer profile = api_->get("/user/profile", token);
  ASSERT_EQ(profile.status, 200) << profile.text;
  EXPECT_EQ(profile.data()["email"], "ada@example.com");
  ApiAnswer membership = api_->get("/membership/status", token);
  ASSERT_EQ(membership.status, 200) << membership.text;
  EXPECT_EQ(membership.data()["membership"]["is_active"], true);
  EXPECT_EQ(membership.data()["membership"]["level_name"], "Pro");
  // The limit comes from the membership in the document; usage is 0 because that account sets no
  // traffic_used.
  EXPECT_EQ(membership.data()["traffic_limit"], 1000000);
  EXPECT_EQ(membership.data()["traffic_used"], 0);

  // The device is stored with the name as sent, an os_name of "macOS" derived from device_type
  // "macos", the loopback address it connected from, and a login time.
  const Json device = accounts()[0]["devices"][0];
  EXPECT_EQ(device["device_name"], "Ada's Mac");
  EXPECT_EQ(device["os_name"], "macOS");
  EXPECT_EQ(device["last_ip"], "127.0.0.1");
  EXPECT_FALSE(device["last_login_at"].is_null());
}

// Each case checks the status, the code, a non-empty message and the exact list of names under
// error.details.errors. The whole accounts state must be unchanged at the end, so no refusal may
// leave a device, a session or a counter behind.
TEST_F(AccountRoutesTest, LoginRefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
    std::vector<const char*> fields;  // keys of details.errors
  };
  // Turns an object into text, so valid bodies and raw, broken bodies share the body field of a
  // case.
  const auto body = [](Json j) { return j.dump(); };
  Json no_device_name = login_body("ada@example.com");
  // A number where text is expected, so device_name is the only field that fails.
  no_device_name["device_name"] = 42;
  // The two password cases put the allowed length between 8 and 100 characters. The last case
  // shows the password is checked before the account status: a suspended account with a wrong
  // password gets 401, not 403. The field names are compared as an ordered list, so each case
  // lists them in the order the details object gives them.
  const std::vector<Case> cases = {
      {"array body", "[1,2]", 400, "VALIDATION_ERROR", {}},
      {"text body", "\"ada\"", 400, "VALIDATION_ERROR", {}},
      {"not JSON", "{email:", 400, "VALIDATION_ERROR", {}},
      {"no fields", "{}", 400, "VALIDATION_ERROR", {"email", "password"}},
      {"space in e-mail", body(login_body("ada @example.com")), 400, "VALIDATION_ERROR", {"email"}},
      {"two at signs", body(login_body("ada@@example.com")), 400, "VALIDATION_ERROR", {"email"}},
      {"no dot in domain", body(login_body("ada@example")), 400, "VALIDATION_ERROR", {"email"}},
      {"password of 7",
       body(login_body("ada@example.com", "m", "1234567")),
       400,
       "VALIDATION_ERROR",
       {"password"}},
      {"password of 101",
       body(login_body("ada@example.com", "m", std::string(101, 'p'))),
       400,
       "VALIDATION_ERROR",
       {"password"}},
      {"device name not a text", body(no_device_name), 400, "VALIDATION_ERROR", {"device_name"}},
      {"wrong password",
       body(login_body("ada@example.com", "m", "wrong-horse")),
       401,
       "AUTH_INVALID_CREDENTIALS",
       {}},
      {"unknown account", body(login_body("bob@example.com")), 401, "AUTH_INVALID_CREDENTIALS", {}},
      {"suspended", body(login_body("sus@example.com")), 403, "USER_ACCOUNT_SUSPENDED", {}},
      {"banned", body(login_body("ban@example.com")), 403, "USER_ACCOUNT_BANNED", {}},
      {"provider-only account", body(login_body("oauth@example.com")), 400, "NO_PASSWORD", {}},
      {"suspended, wrong password",
       body(login_body("sus@example.com", "m", "wrong-horse")),
       401,
       "AUTH_INVALID_CREDENTIALS",
       {}},
  };
  // Taken before the first request, so the final comparison covers every case at once.
  const Json before = accounts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiAnswer a = api_->send("POST", "/auth/login", c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.body["success"], false);
    EXPECT_FALSE(a.body["error"]["message"].get<std::string>().empty());
    std::vector<std::string> fields;
    // When there is no details object the list stays empty, which matches every case that expects
    // no field names.
    if (a.body["error"]["details"].is_object()) {
      for (const auto& [key, value] : a.body["error"]["details"]["errors"].items()) {
        fields.push_back(key);
      }
    }
    EXPECT_EQ(fields, std::vector<std::string>(c.fields.begin(), c.fields.end()));
  }
  EXPECT_EQ(accounts(), before);
}

// After five wrong passwords even the right one is refused with 429, so the lock blocks every
// attempt. The lock must be over 901 seconds later on the service clock.
TEST_F(AccountRoutesTest, RepeatedWrongPasswordsLockTheAccountForAWhile) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(api_->post("/auth/login", login_body("ada@example.com", "m", "wrong-horse")).code(),
              "AUTH_INVALID_CREDENTIALS");
  }
  ApiAnswer locked = api_->post("/auth/login", login_body("ada@example.com"));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.code(), "AUTH_LOGIN_LOCKED");
  // Moves the service's own clock, so the test does not have to wait in real time.
  standin_.state().advance_clock(901);
  EXPECT_EQ(api_->post("/auth/login", login_body("ada@example.com")).status, 200);
}

// With max_devices at 2, a third new device_id gets 403 with the limit and both known devices in
// the details, each carrying the listed keys. The stored count must stay at 2.
TEST_F(AccountRoutesTest, TheDeviceLimitListsTheDevicesAndAddsNone) {
  sign_in("ada@example.com", "mac-1");
  sign_in("ada@example.com", "phone-2");
  ApiAnswer refused = api_->post("/auth/login", login_body("ada@example.com", "tablet-3"));
  ASSERT_EQ(refused.status, 403) << refused.text;
  EXPECT_EQ(refused.code(), "DEVICE_LIMIT_EXCEEDED");
  const Json& details = refused.body["error"]["details"];
  EXPECT_EQ(details["max_devices"], 2);
  ASSERT_EQ(details["devices"].size(), 2U);
  for (const auto& d : details["devices"]) {
    for (const char* key :
         {"id", "device_name", "device_type", "last_login_at", "is_online", "last_ip"}) {
      EXPECT_TRUE(d.contains(key)) << key;
    }
  }
  EXPECT_EQ(accounts()[0]["devices"].size(), 2U);
  // A known device signs in again at the limit.
  EXPECT_EQ(api_->post("/auth/login", login_body("ada@example.com", "mac-1")).status, 200);
}

TEST_F(AccountRoutesTest, OnlyAValidUnexpiredSignedTokenIsAccepted) {
  const std::string token = sign_in()["tokens"]["access_token"];
  // The last dot starts the signature; changing its first character breaks the signature but keeps
  // the token's shape.
  const auto dot = token.rfind('.');
  std::string flipped_signature = token;
  // Switching between 'A' and 'B' makes sure the character differs from the original, whatever it
  // was.
  flipped_signature[dot + 1] = flipped_signature[dot + 1] == 'A' ? 'B' : 'A';
  // A payload naming another account under the original signature.
  std::string other_payload =
      token.substr(0, token.find('.') + 1) + std::string("eyJzdWIiOiIxMDAyIn0") + token.substr(dot);
  // The same claims "signed" with no algorithm.
  std::string alg_none = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0" +
                         token.substr(token.find('.'), dot - token.find('.')) + ".";
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"no header", {}, "MISSING_TOKEN"},
      {"another scheme", {{"Authorization", "Basic " + token}}, "MISSING_TOKEN"},
      {"not a token", {{"Authorization", "Bearer garbage"}}, "INVALID_TOKEN"},
      {"flipped signature", {{"Authorization", "Bearer " + flipped_signature}}, "INVALID_TOKEN"},
      {"changed payload", {{"Authorization", "Bearer " + other_payload}}, "INVALID_TOKEN"},
      {"algorithm none", {{"Authorization", "Bearer " + alg_none}}, "INVALID_TOKEN"},
  };
  // A raw client lets each case set the Authorization header exactly, including no header at all.
  // It trusts the test CA file, and because it bypasses api_ the target carries the full /api/v1
  // path.
  httplib::SSLClient client("127.0.0.1", standin_.port());
  client.set_ca_cert_path(ServiceStandin::ca_file().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Get("/api/v1/user/profile", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(Json::parse(res->body)["error"]["code"], c.code);
  }
  // The token that was left untouched still works, so each refusal above came from the change
  // alone.
  EXPECT_EQ(api_->get("/user/profile", token).status, 200);
  // Moving the clock by the full 600-second lifetime must be enough for the token to be refused,
  // with the same code as a tampered token.
  standin_.state().advance_clock(600);
  ApiAnswer expired = api_->get("/user/profile", token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.code(), "INVALID_TOKEN");
}

TEST_F(AccountRoutesTest, RefreshRotatesTheRefreshTokenAndRefusesTheOldOne) {
  // With a 5-second lifetime, the access token fails 6 seconds later, while the refresh token must
  // still give a new pair.
  standin_.state().update_settings(Json{{"access_token_ttl_s", 5}});
  const Json login = sign_in();
  const std::string first = login["tokens"]["refresh_token"];
  standin_.state().advance_clock(6);
  EXPECT_EQ(api_->get("/user/profile", login["tokens"]["access_token"]).status, 401);

  ApiAnswer refreshed = api_->post("/auth/refresh", Json{{"refresh_token", first}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.text;
  const Json& tokens = refreshed.data()["tokens"];
  EXPECT_EQ(refreshed.data().size(), 1U) << "a refresh answers tokens only";
  EXPECT_NE(tokens["refresh_token"], first);
  // The refresh token changes but the client_token stays the same across a refresh.
  EXPECT_EQ(tokens["client_token"], login["tokens"]["client_token"]);
  const Json claims = jwt_payload(tokens["access_token"]);
  // The new access token also has the 5-second lifetime, so the setting applies to tokens issued
  // after it changes.
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 5);
  EXPECT_EQ(api_->get("/user/profile", tokens["access_token"]).status, 200);

  // Once it has been rotated, the first refresh token is refused, while the newest one keeps
  // working.
  ApiAnswer reused = api_->post("/auth/refresh", Json{{"refresh_token", first}});
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.code(), "INVALID_TOKEN");
  EXPECT_EQ(api_->post("/auth/refresh", Json{{"refresh_token", tokens["refresh_token"]}}).status,
            200);
}

// For each case the document is reloaded and the account signs in again; prepare may then change
// the service before it returns the refresh token to send.
TEST_F(AccountRoutesTest, RefreshRefusals) {
  struct Case {
    const char* name;
    std::function<std::string(const Json& login)> prepare;  // gives the refresh token to send
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"unknown token", [](const Json&) { return std::string("not-a-token"); }, 401,
       "INVALID_TOKEN"},
      {"after logout",
       [this](const Json& login) {
         // Logging out with the access token must also revoke the session behind the refresh
         // token.
         EXPECT_EQ(
             api_->post("/auth/logout", Json::object(), login["tokens"]["access_token"]).status,
             200);
         return login["tokens"]["refresh_token"].get<std::string>();
       },
       401, "SESSION_REVOKED"},
      {"past its lifetime",
       [this](const Json& login) {
         // Refresh must be refused as SESSION_EXPIRED once 30 days and one second have passed.
         standin_.state().advance_clock(30 * 86400 + 1);
         return login["tokens"]["refresh_token"].get<std::string>();
       },
       401, "SESSION_EXPIRED"},
      {"account suspended since",
       [this](const Json& login) {
         // Suspending the account after sign-in must stop refresh with the same 403 code as at
         // login.
         standin_.state().upsert_account(
             Json{{"email", "ada@example.com"}, {"status", "suspended"}});
         return login["tokens"]["refresh_token"].get<std::string>();
       },
       403, "USER_ACCOUNT_SUSPENDED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reloading undoes what earlier cases did, such as logging out or suspending the account.
    standin_.state().load(accounts_document());
    const Json login = sign_in();
    ApiAnswer a = api_->post("/auth/refresh", Json{{"refresh_token", c.prepare(login)}});
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.code(), c.code);
  }
  // A body with no refresh_token is a validation error, not a token error.
  ApiAnswer missing = api_->post("/auth/refresh", Json::object());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.code(), "VALIDATION_ERROR");
}

// Two sign-ins from the same device_id make two sessions without reaching the device limit.
// Logging out with the first token must revoke only that session.
TEST_F(AccountRoutesTest, LogoutEndsOnlyThatSession) {
  const std::string first = sign_in("ada@example.com", "mac-1")["tokens"]["access_token"];
  const std::string second = sign_in("ada@example.com", "mac-1")["tokens"]["access_token"];
  ASSERT_EQ(api_->post("/auth/logout", Json::object(), first).status, 200);
  ApiAnswer after = api_->get("/user/profile", first);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.code(), "SESSION_REVOKED");
  EXPECT_EQ(api_->get("/user/profile", second).status, 200);
  // A logout with no token is refused as MISSING_TOKEN.
  EXPECT_EQ(api_->post("/auth/logout", Json::object()).code(), "MISSING_TOKEN");
}

// The link carries a one-time token: the first GET opens a page that shows the account's e-mail
// and the redirect path, and a second GET gets 400.
TEST_F(AccountRoutesTest, AWebLoginLinkOpensTheSiteOnceForItsOwnPathsOnly) {
  const std::string token = sign_in()["tokens"]["access_token"];
  ApiAnswer link = api_->post("/auth/web-login-token",
                              Json{{"redirect_path", "/dashboard/rewards?tab=redeem"}}, token);
  ASSERT_EQ(link.status, 200) << link.text;
  const std::string url = link.data()["url"];
  const std::string origin = "https://127.0.0.1:" + std::to_string(standin_.port());
  // rfind starting at position 0 checks for a prefix: the URL must begin with the service origin
  // and the web-login path.
  ASSERT_EQ(url.rfind(origin + "/auth/web-login?token=", 0), 0U) << url;
  // Removes the origin, so the path is requested from the same local server.
  ApiAnswer page = api_->raw("GET", url.substr(origin.size()));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text.find("ada@example.com"), std::string::npos);
  EXPECT_NE(page.text.find("/dashboard/rewards?tab=redeem"), std::string::npos);
  EXPECT_EQ(api_->raw("GET", url.substr(origin.size())).status, 400) << "one use";

  // An absolute URL, a "//" path, a number and a path with no leading slash are each refused, so
  // only a path on the site itself is accepted.
  for (const Json& bad :
       {Json("https://evil.example/"), Json("//evil.example"), Json(5), Json("dashboard")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(api_->post("/auth/web-login-token", Json{{"redirect_path", bad}}, token).code(),
              "VALIDATION_ERROR");
  }
  // Without an access token no link can be made.
  EXPECT_EQ(api_->post("/auth/web-login-token", Json{{"redirect_path", "/dashboard"}}).status, 401);
}

}  // namespace
}  // namespace quorvane::testing
