// The stand-in service's sign-up: mailed codes, registration with trial and invitation code, and
// the sign-in through a provider's page in the browser.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/service/api_test_util.h"
#include "support/service/service_state.h"

namespace quorvane::testing {
namespace {

// Tests the service's sign-up routes: sending mailed codes, registering with them, trial grants,
// and completing a desktop session through a provider page. Every test starts the service from the
// document built here. That document holds one account with a referral code and an active
// membership, one already at its one-device limit, and one suspended account. SignupTest gathers
// each notice the service sends into a list behind a mutex, and reads issued codes back through a
// control route, so a test can compare what was mailed with what was stored. Tests change the
// clock, settings and knobs directly on the service state between requests to reach expiry and
// limit cases.
Json signup_document() {
  return Json::parse(R"({
    "accounts": [
      {"email": "ada@example.com", "password": "correct-horse", "referral_code": "ADA2026",
       "membership": {"end_date": "+30d"}},
      {"email": "full@example.com", "password": "correct-horse", "max_devices": 1,
       "membership": {"end_date": "+30d"}, "devices": [{"device_id": "only-one"}]},
      {"email": "sus@example.com", "password": "correct-horse", "status": "suspended"}
    ]})");
}

// Builds a register body that passes every check, so each refusal case can change one member and
// fail on that alone. The device defaults to mac-1, so repeated calls count as the same
// installation unless a test passes another id.
Json register_body(const std::string& email, const std::string& code,
                   const std::string& device = "mac-1") {
  return Json{{"email", email},      {"password", "new-password"}, {"code", code},
              {"lang", "en"},        {"device_id", device},        {"device_type", "macos"},
              {"device_name", "Mac"}};
}

class SignupTest : public StandinApiTest {
 protected:
  void SetUp() override {
    // The handler is installed before start() so the notice for the first code sent is not missed.
    // The callback and the test body both touch mailed_, so each takes the lock.
    standin_.state().on_notice([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      mailed_.push_back(text);
    });
    // Starts only after the handler is in place.
    start(signup_document());
  }

  // The code last sent to `email`, read through the control route.
  std::string code_for(const std::string& email) {
    ApiAnswer a = api_->raw("GET", "/__standin/codes?email=" + email);
    EXPECT_EQ(a.status, 200);
    // Gives an empty string when the route fails or holds no code. The failed-send check relies on
    // this to show that nothing was stored.
    if (a.status != 200 || a.data()["codes"].empty()) return "";
    return a.data()["codes"][0]["code"];
  }
  std::string send_code(const std::string& email) {
    // The status is only checked with EXPECT, so a refused send still returns whatever code_for
    // finds, which may be empty.
    ApiAnswer a = api_->post("/auth/send-code", Json{{"email", email}, {"purpose", "register"}});
    EXPECT_EQ(a.status, 200) << a.text;
    return code_for(email);
  }
  static std::string other_code(const std::string& code) {
    // Gives a six-digit code that surely differs from the given one: "000000" becomes "000001",
    // and any other code becomes "000000". Wrong-code cases therefore stay well formed and fail on
    // the code's value, not its format.
    return code == "000000" ? "000001" : "000000";
  }

  // Guards mailed_, which the notice callback appends to.
  std::mutex mutex_;
  // Notice texts in the order the callback received them.
  std::vector<std::string> mailed_;
};

TEST_F(SignupTest, AMailedCodeOpensAnAccountWithATrial) {
  ApiAnswer sent =
      api_->post("/auth/send-code", Json{{"email", "Kim@Example.com "}, {"purpose", "register"}});
  ASSERT_EQ(sent.status, 200) << sent.text;
  // Lifetime in seconds. The expiry test advances the clock 601 s, one past this.
  EXPECT_EQ(sent.data()["expires_in"], 600);
  EXPECT_FALSE(sent.data().contains("code")) << "the code travels by mail only";
  const std::string code = code_for("kim@example.com");
  ASSERT_EQ(code.size(), 6U);
  {
    std::lock_guard lock(mutex_);
    // Exactly one notice, and it must carry both the code and the normalized address.
    ASSERT_EQ(mailed_.size(), 1U);
    EXPECT_NE(mailed_[0].find(code), std::string::npos);
    EXPECT_NE(mailed_[0].find("kim@example.com"), std::string::npos);
  }

  ApiAnswer created = api_->post("/auth/register", register_body("kim@example.com", code));
  ASSERT_EQ(created.status, 201) << created.text;
  EXPECT_EQ(created.data()["trial_granted"], true);
  EXPECT_EQ(created.data()["user"]["email"], "kim@example.com");
  EXPECT_EQ(created.data()["device"]["device_id"], "mac-1");
  const std::string token = created.data()["tokens"]["access_token"];
  ApiAnswer status = api_->get("/membership/status", token);
  EXPECT_EQ(status.data()["membership"]["is_active"], true);
  EXPECT_EQ(status.data()["membership"]["level_name"], "Trial");
  // Logging in with the password from register_body shows the account was stored with it.
  EXPECT_EQ(
      api_->post("/auth/login", Json{{"email", "kim@example.com"}, {"password", "new-password"}})
          .status,
      200);

  // A used code gives CODE_USED, not AUTH_INVALID_CODE. A registered address can no longer get a
  // register code.
  ApiAnswer again = api_->post("/auth/register", register_body("kim@example.com", code));
  EXPECT_EQ(again.code(), "CODE_USED");
  EXPECT_EQ(
      api_->post("/auth/send-code", Json{{"email", "kim@example.com"}, {"purpose", "register"}})
          .code(),
      "USER_EMAIL_EXISTS");
}

TEST_F(SignupTest, RegistrationRefusalsLeaveNoAccountAndKeepTheCode) {
  // One refused registration: how to build its body from the mailed code, plus the expected status
  // and error code.
  struct Case {
    const char* name;
    std::function<Json(const std::string& code)> body;  // given the code that was mailed
    int status;
    const char* code;
  };
  // The e-mail case keeps the real code, so only the address format is wrong. The "another
  // address" case sends kim's code for lee, who was mailed nothing.
  const std::vector<Case> cases = {
      {"wrong code",
       [](const std::string& c) { return register_body("kim@example.com", other_code(c)); }, 400,
       "AUTH_INVALID_CODE"},
      {"code with a letter",
       [](const std::string&) { return register_body("kim@example.com", "12a456"); }, 400,
       "VALIDATION_ERROR"},
      {"code of five digits",
       [](const std::string& c) { return register_body("kim@example.com", c.substr(0, 5)); }, 400,
       "VALIDATION_ERROR"},
      {"e-mail with a space",
       [](const std::string& c) { return register_body("kim @example.com", c); }, 400,
       "VALIDATION_ERROR"},
      {"code for another address",
       [](const std::string& c) { return register_body("lee@example.com", c); }, 400,
       "AUTH_INVALID_CODE"},
      {"unknown invitation code",
       [](const std::string& c) {
         Json b = register_body("kim@example.com", c);
         b["referral_code"] = "NOPE";
         return b;
       },
       400, "REFERRAL_INVALID"},
      {"short password",
       [](const std::string& c) {
         Json b = register_body("kim@example.com", c);
         b["password"] = "short";
         return b;
       },
       400, "VALIDATION_ERROR"},
  };
  // One code serves all cases. The final registration shows that no refusal used it up or counted
  // against it.
  const std::string code = send_code("kim@example.com");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiAnswer a = api_->post("/auth/register", c.body(code));
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.code(), c.code);
    // No refusal may leave even a partial account behind.
    EXPECT_TRUE(account("kim@example.com").is_null());
  }
  EXPECT_EQ(api_->post("/auth/register", register_body("kim@example.com", code)).status, 201)
      << "refusals did not use the code up";
}

TEST_F(SignupTest, CodesExpireAndEndAfterTooManyWrongTries) {
  std::string code = send_code("kim@example.com");
  // 601 s is one past the 600-second lifetime the send reported.
  standin_.state().advance_clock(601);
  EXPECT_EQ(api_->post("/auth/register", register_body("kim@example.com", code)).code(),
            "AUTH_CODE_EXPIRED");

  code = send_code("kim@example.com");
  // The new code allows five wrong tries. attempts_left counts 4, 3, 2, 1, 0 over the loop.
  for (int left = 4; left >= 0; --left) {
    ApiAnswer wrong =
        api_->post("/auth/register", register_body("kim@example.com", other_code(code)));
    EXPECT_EQ(wrong.code(), "AUTH_INVALID_CODE");
    EXPECT_EQ(wrong.body["error"]["details"]["attempts_left"], left);
  }
  // After the fifth wrong try even the right code is refused with 429.
  ApiAnswer spent = api_->post("/auth/register", register_body("kim@example.com", code));
  EXPECT_EQ(spent.status, 429);
  EXPECT_EQ(spent.code(), "TOO_MANY_ATTEMPTS");
  // lee has no code on record, so any code is simply invalid rather than rate limited.
  EXPECT_EQ(api_->post("/auth/register", register_body("lee@example.com", "123456")).code(),
            "AUTH_INVALID_CODE")
      << "no code was sent to that address";

  // An address registered since its code was sent.
  code = send_code("lee@example.com");
  // Creates lee directly in state after the send, so registration has to check the address again
  // instead of relying on the earlier send.
  standin_.state().upsert_account(Json{{"email", "lee@example.com"}});
  EXPECT_EQ(api_->post("/auth/register", register_body("lee@example.com", code)).code(),
            "USER_EMAIL_EXISTS");
}

TEST_F(SignupTest, SendingCodesIsLimited) {
  const Json kim{{"email", "kim@example.com"}, {"purpose", "register"}};
  const std::string first = send_code("kim@example.com");
  // A second send right away falls inside the resend wait. retry_after may be 59 or 60 because a
  // second can pass between the two requests.
  ApiAnswer soon = api_->post("/auth/send-code", kim);
  EXPECT_EQ(soon.status, 429);
  EXPECT_EQ(soon.code(), "AUTH_CODE_RATE_LIMIT");
  EXPECT_GE(soon.body["error"]["details"]["retry_after"], 59);
  EXPECT_LE(soon.body["error"]["details"]["retry_after"], 60);
  // 61 s is past the 60-second wait.
  standin_.state().advance_clock(61);
  const std::string second = send_code("kim@example.com");
  // Codes can repeat by chance, so the old-code check only means something when the two differ.
  if (second != first) {
    EXPECT_EQ(api_->post("/auth/register", register_body("kim@example.com", first)).code(),
              "AUTH_INVALID_CODE")
        << "a new code replaces the old one";
  }

  // Allows three sends a day with no resend wait. kim already has two sends today, so one more
  // passes and the next is refused.
  standin_.state().update_settings(Json{{"code_daily_limit", 3}, {"code_resend_s", 0}});
  EXPECT_EQ(api_->post("/auth/send-code", kim).status, 200);
  ApiAnswer daily = api_->post("/auth/send-code", kim);
  EXPECT_EQ(daily.status, 429);
  EXPECT_EQ(daily.code(), "DAILY_LIMIT_EXCEEDED");
  // A full day later the count starts again.
  standin_.state().advance_clock(86400);
  EXPECT_EQ(api_->post("/auth/send-code", kim).status, 200);

  // The knob makes the next send answer 503 and store no code. The send after it works, showing
  // the failure fires only once.
  standin_.state().set_knobs(Json{{"send_code_failure", true}});
  ApiAnswer failed =
      api_->post("/auth/send-code", Json{{"email", "lee@example.com"}, {"purpose", "register"}});
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.code(), "EMAIL_SEND_FAILED");
  EXPECT_EQ(code_for("lee@example.com"), "");
  EXPECT_EQ(send_code("lee@example.com").size(), 6U) << "the failure answered once";

  struct Case {
    Json body;
    const char* code;
  };
  // An unknown purpose and a malformed address are validation errors. reset_password needs an
  // existing account, while register needs a new one.
  for (const auto& c : std::vector<Case>{
           {Json{{"email", "kim@example.com"}, {"purpose", "spam"}}, "VALIDATION_ERROR"},
           {Json{{"email", "kim@"}, {"purpose", "register"}}, "VALIDATION_ERROR"},
           {Json{{"email", "nobody@example.com"}, {"purpose", "reset_password"}}, "USER_NOT_FOUND"},
           {Json{{"email", "ada@example.com"}, {"purpose", "register"}}, "USER_EMAIL_EXISTS"}}) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(api_->post("/auth/send-code", c.body).code(), c.code);
  }
}

TEST_F(SignupTest, ATrialOncePerInstallation) {
  ApiAnswer first = api_->post(
      "/auth/register", register_body("kim@example.com", send_code("kim@example.com"), "mac-1"));
  ASSERT_EQ(first.status, 201) << first.text;
  EXPECT_EQ(first.data()["trial_granted"], true);

  // Same device as the first registration, so this new account gets no trial. Without a membership
  // the config route refuses it.
  ApiAnswer second = api_->post(
      "/auth/register", register_body("lee@example.com", send_code("lee@example.com"), "mac-1"));
  ASSERT_EQ(second.status, 201) << second.text;
  EXPECT_EQ(second.data()["trial_granted"], false);
  EXPECT_EQ(api_->get("/client/config", second.data()["tokens"]["access_token"]).code(),
            "NO_MEMBERSHIP");

  // With trials turned off, even a fresh device (mac-9) gets none.
  standin_.state().update_settings(Json{{"trial", {{"enabled", false}}}});
  ApiAnswer third = api_->post(
      "/auth/register", register_body("max@example.com", send_code("max@example.com"), "mac-9"));
  EXPECT_EQ(third.data()["trial_granted"], false);
}

TEST_F(SignupTest, ProviderSignInCompletesTheDesktopSessionOnce) {
  const std::string session = "2b1f0e0c-7a55-4b7a-9c1e-5d2f3a4b6c7d";
  const std::string poll = "/auth/oauth-poll?session_id=" + session;
  // Before the provider page is visited, the poll reports pending.
  EXPECT_EQ(api_->get(poll).data()["status"], "pending");

  // Visiting the page with an email completes the session for that address, and the page shows the
  // address.
  ApiAnswer page = api_->raw(
      "GET", "/api/v1/auth/google?desktop_session_id=" + session + "&email=new@example.com");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text.find("new@example.com"), std::string::npos);
  ApiAnswer completed = api_->get(poll);
  ASSERT_EQ(completed.data()["status"], "completed") << completed.text;
  const std::string token = completed.data()["token"];

  const Json device{
      {"token", token}, {"device_id", "mac-7"}, {"device_type", "macos"}, {"device_name", "Mac"}};
  // The exchange creates the account with a trial and no password, and moves the session to
  // consumed.
  ApiAnswer verified = api_->post("/auth/verify-web-login-token", device);
  ASSERT_EQ(verified.status, 200) << verified.text;
  EXPECT_EQ(verified.data()["user"]["email"], "new@example.com");
  EXPECT_EQ(verified.data()["trial_granted"], true);
  EXPECT_EQ(account("new@example.com")["has_password"], false);
  EXPECT_EQ(api_->get(poll).data()["status"], "consumed");
  // The same token cannot be exchanged twice.
  EXPECT_EQ(api_->post("/auth/verify-web-login-token", device).code(), "INVALID_TOKEN");
  // A provider-only account reports NO_PASSWORD instead of a wrong-password error.
  EXPECT_EQ(
      api_->post("/auth/login", Json{{"email", "new@example.com"}, {"password", "whatever-1"}})
          .code(),
      "NO_PASSWORD");
}

TEST_F(SignupTest, ProviderSignInRefusals) {
  // Visits the apple page for the session with extra query members, then returns the poll answer
  // for that session.
  const auto complete = [this](const std::string& session, const std::string& query) {
    api_->raw("GET", "/api/v1/auth/apple?desktop_session_id=" + session + query);
    return api_->get("/auth/oauth-poll?session_id=" + session);
  };
  // result=denied marks the session failed.
  EXPECT_EQ(complete("denied-session-1", "&result=denied").data()["status"], "failed");
  // The github path answers 404 for a well-formed id. "short" is refused as an id, and markup
  // characters fail validation on the poll.
  EXPECT_EQ(api_->raw("GET", "/api/v1/auth/github?desktop_session_id=abcdefgh1").status, 404);
  EXPECT_EQ(api_->raw("GET", "/api/v1/auth/google?desktop_session_id=short").status, 400);
  EXPECT_EQ(api_->get("/auth/oauth-poll?session_id=%3Cscript%3E").code(), "VALIDATION_ERROR");

  // At the device limit the token stays usable for after a device was removed.
  const std::string full = complete("full-session-1", "&email=full@example.com").data()["token"];
  const Json device{{"token", full}, {"device_id", "second"}};
  // The refused exchange leaves the session completed, so the same token can be tried again.
  EXPECT_EQ(api_->post("/auth/verify-web-login-token", device).code(), "DEVICE_LIMIT_EXCEEDED");
  EXPECT_EQ(api_->get("/auth/oauth-poll?session_id=full-session-1").data()["status"], "completed");
  // The removal takes the device's stored id from the account, not the client device_id
  // "only-one".
  ASSERT_EQ(api_->post("/auth/remove-device",
                       Json{{"email", "full@example.com"},
                            {"password", "correct-horse"},
                            {"device_id", account("full@example.com")["devices"][0]["id"]}})
                .status,
            200);
  ApiAnswer after = api_->post("/auth/verify-web-login-token", device);
  EXPECT_EQ(after.status, 200) << after.text;
  // The account already existed, so the answer carries no trial field at all.
  EXPECT_FALSE(after.data().contains("trial_granted")) << "no trial for an existing account";

  const std::string suspended =
      complete("sus-session-01", "&email=sus@example.com").data()["token"];
  // A suspended account cannot finish provider sign-in.
  EXPECT_EQ(api_->post("/auth/verify-web-login-token", Json{{"token", suspended}}).code(),
            "USER_ACCOUNT_SUSPENDED");
  const std::string late = complete("late-session-1", "&email=ada@example.com").data()["token"];
  // 301 s is enough to expire the completed session. The poll then reports expired and its token
  // is refused.
  standin_.state().advance_clock(301);
  EXPECT_EQ(api_->get("/auth/oauth-poll?session_id=late-session-1").data()["status"], "expired");
  EXPECT_EQ(api_->post("/auth/verify-web-login-token", Json{{"token", late}}).code(),
            "INVALID_TOKEN");
}

TEST_F(SignupTest, TheForgotPasswordPageIsServedOnTheWebOrigin) {
  // Fetched through raw without the /api/v1 prefix that the provider pages carry.
  ApiAnswer page = api_->raw("GET", "/auth/forgot-password");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text.find("<form"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::testing
