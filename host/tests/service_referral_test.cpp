// The stand-in service's invitations: the summary, the invites pages, and applying a code with
// every refusal the rules give.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/service/api_test_util.h"
#include "support/service/service_state.h"

namespace quorvane::testing {
namespace {

// ada invites; kim is new and may enter a code; paid has a paid membership.
Json referral_document() {
  // Referral rules: the inviter gets 7 days and the invitee 5, the cap is 30 days, and a code must
  // be entered within 7 days of signing up. ada and bob joined 100 days ago; kim and paid joined
  // one day ago.
  return Json::parse(R"({
    "settings": {"referral": {"referrer_reward_days": 7, "referee_reward_days": 5,
                              "max_reward_days": 30, "signup_window_days": 7}},
    "accounts": [
      {"email": "ada@example.com", "password": "correct-horse", "referral_code": "ADA2026",
       "created_at": "-100d", "membership": {"level_name": "Pro", "end_date": "+30d"},
       "devices": [{"device_id": "ada-mac"}]},
      {"email": "kim@example.com", "password": "correct-horse", "created_at": "-1d"},
      {"email": "paid@example.com", "password": "correct-horse", "created_at": "-1d",
       "membership": {"level_name": "Pro", "end_date": "+20d"}},
      {"email": "bob@example.com", "password": "correct-horse", "referral_code": "BOB2026",
       "created_at": "-100d"}
    ]})");
}

class ReferralTest : public StandinApiTest {
 protected:
  void SetUp() override { start(referral_document()); }

  // Each account on a device of its own unless one is named.
  std::string sign_in(const std::string& email, const std::string& device = "",
                      const std::string& type = "macos") {
    // Using the email as the device id gives each account its own device.
    return token_for(email, device.empty() ? email : device, type);
  }
  // The code is taken as Json so tests can send values that are not strings.
  ApiAnswer apply(const std::string& token, const Json& code) {
    return api_->post("/user/referrals/apply", Json{{"code", code}}, token);
  }
  // On a non-200 answer it records a failed expectation and returns an empty object.
  Json stats(const std::string& token) {
    ApiAnswer a = api_->get("/user/referrals/stats", token);
    EXPECT_EQ(a.status, 200) << a.text;
    return a.status == 200 ? a.data() : Json::object();
  }
};

// kim joined a day ago, inside the 7-day window, so she may enter a code. Her code with
// surrounding spaces and in lowercase still matches ADA2026, and both sides are rewarded.
TEST_F(ReferralTest, ACodeRewardsBothAndShowsInTheSummaries) {
  const std::string ada = sign_in("ada@example.com", "ada-mac");
  const std::string kim = sign_in("kim@example.com");
  const Json before = stats(kim);
  // Before any code, enterCodeBlocked is absent rather than empty.
  EXPECT_EQ(before["canEnterCode"], true);
  EXPECT_FALSE(before.contains("enterCodeBlocked"));
  EXPECT_EQ(before["rewardConfig"],
            Json::parse(R"({"referrerRewardDays": 7, "refereeRewardDays": 5, "maxRewardDays": 30,
                           "signupWindowDays": 7, "enabled": true})"));

  ApiAnswer applied = apply(kim, " ada2026 ");
  ASSERT_EQ(applied.status, 200) << applied.text;
  EXPECT_EQ(applied.data()["pending"], false);
  // 5 is referee_reward_days from the settings.
  EXPECT_EQ(applied.data()["refereeRewardDays"], 5);
  EXPECT_EQ(applied.data()["refereeHeld"], false);
  const Json status = api_->get("/membership/status", kim).data();
  EXPECT_EQ(status["membership"]["is_active"], true);
  // The trial membership's end date is the refereeEndDate the apply answer reported.
  EXPECT_EQ(status["membership"]["end_date"], applied.data()["refereeEndDate"])
      << "the reward days start a trial-plan membership";

  const Json kims = stats(kim);
  EXPECT_EQ(kims["canEnterCode"], false);
  EXPECT_EQ(kims["enterCodeBlocked"], "USED");
  // Emails are masked to their first letter, then "***", then the domain.
  EXPECT_EQ(kims["invitedBy"]["email"], "a***@example.com");
  EXPECT_EQ(kims["invitedBy"]["status"], "rewarded");

  // ada has a paid membership: her days wait in the balance.
  const Json adas = stats(ada);
  EXPECT_EQ(adas["referralCode"], "ADA2026");
  EXPECT_EQ(adas["stats"]["totalRewardDays"], 7);
  // 604800 seconds is 7 days of 86400 seconds, the referrer reward.
  EXPECT_EQ(adas["balance"], Json::parse(R"({"availableSeconds": 604800, "claimableDays": 7})"));
  EXPECT_EQ(adas["invitesSummary"], Json::parse(R"({"total": 1, "rewarded": 1, "pending": 0})"));
  ASSERT_EQ(adas["invites"].size(), 1U);
  EXPECT_EQ(adas["invites"][0]["email"], "k***@example.com");
  EXPECT_EQ(adas["invites"][0]["rewardDays"], 7);
  EXPECT_EQ(adas["invites"][0]["held"], true);
  EXPECT_EQ(adas["capReached"], false);
  // 100 days is past the 7-day window, so ada's own entry is blocked.
  EXPECT_EQ(adas["enterCodeBlocked"], "TOO_LATE") << "ada joined 100 days ago";
}

// Each case reloads the document, applies one change and lets kim apply a code. The expected error
// must come back, and the accounts must be identical to their state before the request.
TEST_F(ReferralTest, EveryRefusalLeavesBothAccountsAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // after a fresh state, before kim applies
    Json code;
    int status;
    const char* error;
  };
  auto& state = standin_.state();
  const auto upsert = [&state](Json account) { state.upsert_account(account); };
  const std::vector<Case> cases = {
      {"unknown code", [] {}, "NOPE", 404, "REFERRAL_INVALID"},
      {"own code",
       [&] {
         upsert(Json{{"email", "kim@example.com"}, {"referral_code", "KIM1"}});
       },
       "KIM1", 400, "REFERRAL_SELF"},
      {"rewards off",
       [&] {
         state.update_settings(Json{{"referral", {{"enabled", false}}}});
       },
       "ADA2026", 403, "REFERRAL_DISABLED"},
      {"inviter suspended",
       [&] {
         upsert(Json{{"email", "ada@example.com"}, {"status", "suspended"}});
       },
       "ADA2026", 403, "REFERRAL_ACCOUNT"},
      {"address not verified",
       [&] {
         upsert(Json{{"email", "kim@example.com"}, {"email_verified", false}});
       },
       "ADA2026", 403, "REFERRAL_ACCOUNT"},
      {"joined too long ago",
       [&] {
         // -8d is one day past the 7-day signup window.
         upsert(Json{{"email", "kim@example.com"}, {"created_at", "-8d"}});
       },
       "ADA2026", 400, "REFERRAL_TOO_LATE"},
      {"invited by someone else",
       [&] {
         upsert(Json{{"email", "kim@example.com"}, {"invited_by", "bob@example.com"}});
       },
       "ADA2026", 409, "REFERRAL_ALREADY_BOUND"},
      {"invited by the same already",
       [&] {
         upsert(Json{{"email", "kim@example.com"}, {"invited_by", "ada@example.com"}});
       },
       "ADA2026", 409, "REFERRAL_ALREADY_CLAIMED"},
      {"a friend who joined with kim's code",
       [&] {
         upsert(Json{{"email", "ada@example.com"}, {"invited_by", "kim@example.com"}});
       },
       "ADA2026", 400, "REFERRAL_RECIPROCAL"},
      {"the inviter's device",
       [&] {
         upsert(Json{{"email", "kim@example.com"}, {"devices", {{{"device_id", "ada-mac"}}}}});
       },
       "ADA2026", 400, "REFERRAL_DEVICE_USED"},
      {"network's daily rewards used",
       [&] {
         // A daily limit of 0 leaves no reward for kim's network.
         state.update_settings(Json{{"referral", {{"daily_ip_limit", 0}}}});
       },
       "ADA2026", 429, "REFERRAL_IP_LIMIT"},
      {"inviter at the cap",
       [&] {
         // 28 held days plus the 7-day inviter reward would pass the 30-day cap.
         upsert(Json{{"email", "ada@example.com"}, {"reward_days", 28}});
       },
       "ADA2026", 409, "REFERRAL_CAP_REACHED"},
      {"no reward days",
       [&] {
         state.update_settings(Json{{"referral", {{"referee_reward_days", 0}}}});
       },
       "ADA2026", 400, "REFERRAL_NO_CREDIT"},
      {"trial plan unavailable",
       [&] {
         state.update_settings(Json{{"trial", {{"enabled", false}}}});
       },
       "ADA2026", 409, "REFERRAL_UNAVAILABLE"},
      {"code too long", [] {}, std::string(21, 'A'), 400, "VALIDATION_ERROR"},
      {"code not a text", [] {}, 2026, 400, "VALIDATION_ERROR"},
  };
  // Reloading before each case keeps one case's change from carrying into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.load(referral_document());
    c.prepare();
    const std::string device =
        std::string(c.name) == "the inviter's device" ? "ada-mac" : "kim-mac";
    const std::string kim = sign_in("kim@example.com", device);
    // Taken after sign-in, so only what the apply request changes is compared.
    const Json before = state.snapshot()["accounts"];
    ApiAnswer a = apply(kim, c.code);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.code(), c.error);
    EXPECT_EQ(state.snapshot()["accounts"], before);
  }
}

// With 2 tries per hour, two unknown codes use up the quota, and even a valid code is then refused
// with RATE_LIMITED. After 3601 s, just past an hour, a new sign-in applies it successfully.
TEST_F(ReferralTest, TriesAreLimitedPerHour) {
  standin_.state().update_settings(Json{{"referral", {{"attempts_per_hour", 2}}}});
  const std::string kim = sign_in("kim@example.com");
  EXPECT_EQ(apply(kim, "NOPE1").code(), "REFERRAL_INVALID");
  EXPECT_EQ(apply(kim, "NOPE2").code(), "REFERRAL_INVALID");
  ApiAnswer limited = apply(kim, "ADA2026");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "RATE_LIMITED");
  standin_.state().advance_clock(3601);
  EXPECT_EQ(apply(sign_in("kim@example.com"), "ADA2026").status, 200);
}

TEST_F(ReferralTest, HeldForAPaidMembershipAndPendingUntilTheAppSignIn) {
  // paid already has a paid membership, so the 5 days go to held_days and no end date is set.
  ApiAnswer held = apply(sign_in("paid@example.com"), "ADA2026");
  ASSERT_EQ(held.status, 200) << held.text;
  EXPECT_EQ(held.data()["refereeHeld"], true);
  EXPECT_TRUE(held.data()["refereeEndDate"].is_null());
  EXPECT_EQ(account("paid@example.com")["held_days"], 5);

  // Signed in only on the website: the reward waits for the first app sign-in.
  ApiAnswer pending = apply(sign_in("kim@example.com", "kim-browser", "web"), "ADA2026");
  ASSERT_EQ(pending.status, 200) << pending.text;
  EXPECT_EQ(pending.data()["pending"], true);
  EXPECT_EQ(account("kim@example.com")["membership"], nullptr);
  const std::string ada = sign_in("ada@example.com", "ada-mac");
  EXPECT_EQ(stats(ada)["invitesSummary"],
            Json::parse(R"({"total": 2, "rewarded": 1, "pending": 1})"));

  // Signing in on a macos device grants kim's pending reward, and ada's second invite counts as
  // rewarded: 2 × 7 = 14 days.
  sign_in("kim@example.com", "kim-mac");
  EXPECT_EQ(account("kim@example.com")["membership"]["is_active"], true);
  EXPECT_EQ(stats(ada)["invitesSummary"],
            Json::parse(R"({"total": 2, "rewarded": 2, "pending": 0})"));
  EXPECT_EQ(stats(ada)["stats"]["totalRewardDays"], 14);
}

TEST_F(ReferralTest, ASignUpWithACodeIsRewardedAtOnce) {
  ASSERT_EQ(
      api_->post("/auth/send-code", Json{{"email", "new@example.com"}, {"purpose", "register"}})
          .status,
      200);
  const std::string code =
      api_->raw("GET", "/__standin/codes?email=new@example.com").data()["codes"][0]["code"];
  ApiAnswer created = api_->post("/auth/register", Json{{"email", "new@example.com"},
                                                        {"password", "new-password"},
                                                        {"code", code},
                                                        {"referral_code", "ADA2026"},
                                                        {"device_id", "new-mac"},
                                                        {"device_type", "macos"}});
  ASSERT_EQ(created.status, 201) << created.text;
  // Registering with a referral code records the inviter and credits ada's 7 days at once.
  EXPECT_EQ(account("new@example.com")["invited_by"], "ada@example.com");
  EXPECT_EQ(account("ada@example.com")["reward_days"], 7);
}

// Forty-five invites cycle through three statuses, 15 of each, and only the rewarded ones (i % 3
// == 0) carry 7 days. Pages of 20 at offsets 0, 20 and 40 give 20, 20 and 5 items, and the last
// has hasMore false.
TEST_F(ReferralTest, InvitesComeInPagesByFilter) {
  Json invites = Json::array();
  const char* statuses[] = {"rewarded", "pending", "revoked"};
  for (int i = 0; i < 45; ++i) {
    invites.push_back(Json{{"email", "friend" + std::to_string(i) + "@example.com"},
                           {"at", "-" + std::to_string(i + 1) + "h"},
                           {"status", statuses[i % 3]},
                           {"reward_days", i % 3 == 0 ? 7 : 0}});
  }
  standin_.state().upsert_account(Json{{"email", "ada@example.com"}, {"invites", invites}});
  const std::string ada = sign_in("ada@example.com", "ada-mac");

  std::vector<std::string> seen;
  for (int offset = 0;; offset += 20) {
    ApiAnswer page = api_->get(
        "/user/referrals/invites?status=all&offset=" + std::to_string(offset) + "&limit=20", ada);
    ASSERT_EQ(page.status, 200) << page.text;
    for (const auto& item : page.data()["items"]) seen.push_back(item["email"]);
    // The summary counts the whole set on every page, not just that page's items.
    EXPECT_EQ(page.data()["summary"],
              Json::parse(R"({"total": 45, "rewarded": 15, "pending": 15})"));
    if (!page.data()["hasMore"].get<bool>()) break;
    // Stops the loop if hasMore never turns false.
    ASSERT_LT(offset, 100) << "pages never end";
  }
  ASSERT_EQ(seen.size(), 45U);
  // Every email starts with 'f', so this checks only the masking, not the order.
  EXPECT_EQ(seen.front(), "f***@example.com");

  struct Case {
    const char* filter;
    std::size_t count;
    const char* status;  // every item's
  };
  // The filter "other" selects the revoked invites.
  for (const auto& c : std::vector<Case>{
           {"rewarded", 15, "rewarded"}, {"pending", 15, "pending"}, {"other", 15, "revoked"}}) {
    SCOPED_TRACE(c.filter);
    ApiAnswer page = api_->get(
        std::string("/user/referrals/invites?status=") + c.filter + "&offset=0&limit=50", ada);
    ASSERT_EQ(page.data()["items"].size(), c.count);
    for (const auto& item : page.data()["items"]) EXPECT_EQ(item["status"], c.status);
    EXPECT_EQ(page.data()["hasMore"], false);
  }
  // Refused inputs: an unknown status, a limit outside 1 to 50, and a negative or non-numeric
  // offset.
  for (const char* bad : {"?status=expired", "?limit=0", "?limit=51", "?offset=-1", "?offset=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(api_->get(std::string("/user/referrals/invites") + bad, ada).code(),
              "VALIDATION_ERROR");
  }
}

}  // namespace
}  // namespace quorvane::testing
