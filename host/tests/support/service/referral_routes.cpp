// Invitations and their rewards: GET /user/referrals/stats, GET /user/referrals/invites, POST
// /user/referrals/apply, and the reward rules the sign-up and sign-in paths share.
//
// Rewards are days on the trial plan: they extend a trial (or start one), and are held in the
// account's balance while a paid membership runs.

#include <httplib.h>

#include <algorithm>

#include "service_routes.h"

namespace quorvane::testing::standin {
namespace {

// Seconds per day; every reward, window and balance is converted with it.
constexpr Seconds kDay = 86400;
// How many of the newest invitations the stats answer includes.
constexpr int kPreviewInvites = 5;
// Upper bound for the invites page's limit parameter.
constexpr int kMaxPage = 50;
// Longest accepted invitation code, counted on the trimmed text.
constexpr std::size_t kMaxCode = 20;

// A trial-level membership does not count as paid, so a reward extends it rather than going to the
// balance.
bool paid_membership_active(const Data& data, const Account& a) {
  return membership_active(data, a) && a.membership->level_name != data.settings.trial.level_name;
}

// held is true when the days went to the balance, and end_date is then left at 0.
struct Rewarded {
  bool held = false;
  Seconds end_date = 0;
};

// Three cases. With a paid membership, 7 days add 7 to held_days. With no active membership, a
// trial membership starting now is created and ends now + 7*86400. With an active trial ending at
// T, it is moved to T + 604800.
Rewarded reward(Data& data, Account& a, int days) {
  if (paid_membership_active(data, a)) {
    a.held_days += days;
    return {true, 0};
  }
  if (!membership_active(data, a)) {
    const TrialSettings& t = data.settings.trial;
    Membership m;
    m.level_name = t.level_name;
    m.plan_name = t.plan_name;
    m.node_selection_mode = t.node_selection_mode;
    m.traffic_limit = t.traffic_limit;
    m.end_date = data.now();
    a.membership = m;
  }
  a.membership->end_date += days * kDay;
  return {false, a.membership->end_date};
}

// Signed in on an app rather than only on the website.
bool on_app(const Account& a) {
  // Compared case-insensitively, so "Web" and "WEB" also count as web. An account with no devices
  // is not on an app.
  return std::any_of(a.devices.begin(), a.devices.end(),
                     [](const Device& d) { return lower(d.device_type) != "web"; });
}

// Linear search that compares trimmed and lowercased codes; the first account in map order whose
// code matches wins.
Account* owner_of_code(Data& data, const std::string& code) {
  const std::string wanted = lower(trim(code));
  for (auto& [id, a] : data.accounts) {
    if (lower(a.referral_code) == wanted) return &a;
  }
  return nullptr;
}

// Counts rewards from this IP strictly within the last 24 hours. Older timestamps stay in the list
// but are not counted.
int rewards_from(const Data& data, const std::string& ip) {
  auto it = data.referral_rewards_by_ip.find(ip);
  if (it == data.referral_rewards_by_ip.end()) return 0;
  const Seconds since = data.now() - kDay;
  return static_cast<int>(
      std::count_if(it->second.begin(), it->second.end(), [&](Seconds t) { return t > since; }));
}

// Pays an invitation: the invitee's days, and the inviter's within the lifetime cap.
Json pay(Data& data, Invite& invite, Account& inviter, Account& referee, const Device* device,
         const std::string& ip) {
  const ReferralSettings& r = data.settings.referral;
  // The referee is always rewarded. The inviter is rewarded only below the lifetime cap: with a
  // cap of 30, 25 days earned and 7 per invite, 32 exceeds 30, so cap_reached is set while the
  // invite still becomes "rewarded".
  const Rewarded mine = reward(data, referee, r.referee_reward_days);
  if (inviter.reward_days + r.referrer_reward_days <= r.max_reward_days) {
    invite.held = reward(data, inviter, r.referrer_reward_days).held;
    invite.reward_days = r.referrer_reward_days;
    inviter.reward_days += r.referrer_reward_days;
  } else {
    invite.cap_reached = true;
  }
  invite.status = "rewarded";
  // The device is recorded so it cannot earn again, and the IP's timestamp feeds the daily limit
  // in rewards_from.
  if (device) data.referral_devices.insert(device->device_id);
  data.referral_rewards_by_ip[ip].push_back(data.now());
  // refereeEndDate is null when the referee's days went to the balance, since no end date moved.
  return Json{{"pending", false},
              {"refereeRewardDays", r.referee_reward_days},
              {"refereeEndDate", mine.held ? Json(nullptr) : Json(iso_time(mine.end_date))},
              {"refereeHeld", mine.held}};
}

std::string masked(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0) return email;
  return email.substr(0, 1) + "***" + email.substr(at);
}

Json invite_json(const Invite& i) {
  return Json{{"id", i.id},         {"email", masked(i.email)},    {"at", iso_time(i.at)},
              {"status", i.status}, {"rewardDays", i.reward_days}, {"capReached", i.cap_reached},
              {"held", i.held}};
}

// The account's invitations, newest first.
std::vector<const Invite*> invites_of(const Data& data, const Account& a) {
  std::vector<const Invite*> out;
  for (const auto& i : data.invites) {
    if (i.inviter_id == a.id) out.push_back(&i);
  }
  // stable_sort keeps the insertion order of invitations with the same time.
  std::stable_sort(out.begin(), out.end(),
                   [](const Invite* x, const Invite* y) { return x->at > y->at; });
  return out;
}

// Counts over all invitations given. Statuses other than rewarded and pending count only toward
// total.
Json invites_summary(const std::vector<const Invite*>& invites) {
  const auto count = [&](const char* status) {
    return std::count_if(invites.begin(), invites.end(),
                         [&](const Invite* i) { return i->status == status; });
  };
  return Json{
      {"total", invites.size()}, {"rewarded", count("rewarded")}, {"pending", count("pending")}};
}

Reply stats(ServiceState& state, Call& call) {
  return with_session(state, call, [&](Data& data, const Authenticated& auth) {
    const Account& me = *auth.account;
    const ReferralSettings& r = data.settings.referral;
    const auto invites = invites_of(data, me);
    // Inclusive at the end: with a 7-day window and creation at T, a code can be entered until T +
    // 604800.
    const bool in_window = data.now() <= me.created_at + r.signup_window_days * kDay;
    const bool can_enter = r.enabled && me.invited_by == 0 && in_window;
    Json preview = Json::array();
    for (size_t i = 0; i < invites.size() && i < kPreviewInvites; ++i) {
      preview.push_back(invite_json(*invites[i]));
    }
    Json out{{"referralCode", me.referral_code},
             {"rewardConfig",
              {{"referrerRewardDays", r.referrer_reward_days},
               {"refereeRewardDays", r.referee_reward_days},
               {"maxRewardDays", r.max_reward_days},
               {"signupWindowDays", r.signup_window_days},
               {"enabled", r.enabled}}},
             {"stats", {{"totalRewardDays", me.reward_days}}},
             {"balance",
              {{"availableSeconds", static_cast<Seconds>(me.held_days) * kDay},
               {"claimableDays", me.held_days}}},
             {"invitesSummary", invites_summary(invites)},
             {"invites", preview},
             {"capReached", me.reward_days >= r.max_reward_days},
             {"canEnterCode", can_enter}};
    // Built from the bound invitation when one exists, otherwise from an empty Invite. Its email
    // is overwritten with the inviter's (empty if that account is gone) and its time with
    // invited_at; an empty status reads as "rewarded".
    if (me.invited_by) {
      const auto bound = std::find_if(
          data.invites.begin(), data.invites.end(),
          [&](const Invite& i) { return i.inviter_id == me.invited_by && i.referee_id == me.id; });
      const auto inviter = data.accounts.find(me.invited_by);
      Invite record;
      if (bound != data.invites.end()) record = *bound;
      record.email = inviter == data.accounts.end() ? "" : inviter->second.email;
      record.at = me.invited_at;
      if (record.status.empty()) record.status = "rewarded";
      out["invitedBy"] = invite_json(record);
      // USED takes precedence over TOO_LATE, since the window is checked only for unbound
      // accounts.
      out["enterCodeBlocked"] = "USED";
    } else if (!in_window) {
      out["enterCodeBlocked"] = "TOO_LATE";
    }
    return ok(out);
  });
}

Reply invites_page(ServiceState& state, Call& call) {
  // The query is validated before the session, so a malformed query is refused even without a
  // valid session.
  Json errors = Json::object();
  const std::string status = call.has_query("status") ? call.query("status") : "all";
  if (status != "all" && status != "rewarded" && status != "pending" && status != "other") {
    errors["status"] = Json::array({"must be all, rewarded, pending or other"});
  }
  // At most 9 digits reach stoi, so it cannot overflow: 999999999 is below 2147483647. A bad value
  // records an error and returns the fallback, and the errors are answered together afterwards.
  const auto number = [&](const char* key, int fallback, int low, int high) {
    if (!call.has_query(key)) return fallback;
    const std::string text = call.query(key);
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(text) < low || std::stoi(text) > high) {
      errors[key] = Json::array(
          {"must be a whole number from " + std::to_string(low) + " to " + std::to_string(high)});
      return fallback;
    }
    return std::stoi(text);
  };
  const int offset = number("offset", 0, 0, 1000000);
  const int limit = number("limit", 20, 1, kMaxPage);
  if (!errors.empty()) return validation_error(errors);
  return with_session(state, call, [&](Data& data, const Authenticated& auth) {
    const auto invites = invites_of(data, *auth.account);
    std::vector<const Invite*> chosen;
    for (const Invite* i : invites) {
      const bool other = i->status != "rewarded" && i->status != "pending";
      // "other" matches every status besides rewarded and pending.
      if (status == "all" || i->status == status || (status == "other" && other)) {
        chosen.push_back(i);
      }
    }
    Json items = Json::array();
    // With 45 chosen, offset 20 and limit 20, items are entries 20 to 39, and hasMore is true
    // since 40 < 45. An offset past the end gives no items and hasMore false.
    for (size_t i = offset; i < chosen.size() && items.size() < static_cast<size_t>(limit); ++i) {
      items.push_back(invite_json(*chosen[i]));
    }
    const bool more = static_cast<size_t>(offset) + items.size() < chosen.size();
    // The summary covers all the account's invitations, not only the filtered ones.
    return ok(Json{{"items", items}, {"hasMore", more}, {"summary", invites_summary(invites)}});
  });
}

Reply apply(ServiceState& state, Call& call) {
  return with_session(state, call, [&](Data& data, const Authenticated& auth) -> Reply {
    if (auto refused = need_object(call)) return *refused;
    const Json& code = call.body.contains("code") ? call.body.at("code") : Json();
    // Checks use the trimmed code, but the untrimmed text is passed on; owner_of_code trims it
    // itself.
    if (!code.is_string() || trim(code.get<std::string>()).empty() ||
        text_length(trim(code.get<std::string>())) > kMaxCode) {
      return validation_error(Json{{"code", Json::array({"must be an invitation code"})}});
    }
    auto applied =
        apply_referral(data, *auth.account, auth.device, call.ip(), code.get<std::string>());
    if (auto* r = std::get_if<Reply>(&applied)) return *r;
    return ok(std::get<Json>(applied));
  });
}

}  // namespace

// Checks run in a fixed order, and each refusal returns before any change except the attempt
// recorded for the rate limit. Only after all pass is the referee bound and an Invite appended,
// paid at once or left pending.
std::variant<Json, Reply> apply_referral(Data& data, Account& referee, const Device* device,
                                         const std::string& ip, const std::string& code) {
  const ReferralSettings& r = data.settings.referral;
  const Seconds now = data.now();
  // Tries count whatever their outcome: that is what the limit is for.
  std::erase_if(referee.referral_attempts, [&](Seconds t) { return t <= now - 3600; });
  // With a limit of 5 and 5 attempts in the last hour, the call is refused and this attempt is not
  // recorded.
  if (static_cast<int>(referee.referral_attempts.size()) >= r.attempts_per_hour) {
    return refusal(429, "RATE_LIMITED", "Too many attempts. Please try again later.");
  }
  referee.referral_attempts.push_back(now);
  if (!r.enabled) return refusal(403, "REFERRAL_DISABLED");
  Account* inviter = owner_of_code(data, code);
  if (!inviter) return refusal(404, "REFERRAL_INVALID", "Invitation code is invalid.");
  if (inviter->id == referee.id) return refusal(400, "REFERRAL_SELF");
  // A referee already bound is refused whether the same code is entered again or a different
  // inviter's.
  if (referee.invited_by) {
    return refusal(409, referee.invited_by == inviter->id ? "REFERRAL_ALREADY_CLAIMED"
                                                          : "REFERRAL_ALREADY_BOUND");
  }
  if (now > referee.created_at + r.signup_window_days * kDay) {
    return refusal(400, "REFERRAL_TOO_LATE");
  }
  if (account_refusal(*inviter) || account_refusal(referee) || !inviter->email_verified ||
      !referee.email_verified) {
    return refusal(403, "REFERRAL_ACCOUNT");
  }
  if (inviter->invited_by == referee.id) return refusal(400, "REFERRAL_RECIPROCAL");
  // When no device is given, the device checks are skipped entirely.
  const bool inviters_device =
      device && std::any_of(inviter->devices.begin(), inviter->devices.end(),
                            [&](const Device& d) { return d.device_id == device->device_id; });
  if (device && (inviters_device || data.referral_devices.count(device->device_id))) {
    return refusal(400, "REFERRAL_DEVICE_USED");
  }
  if (rewards_from(data, ip) >= r.daily_ip_limit) return refusal(429, "REFERRAL_IP_LIMIT");
  if (r.referee_reward_days < 1) return refusal(400, "REFERRAL_NO_CREDIT");
  // Refused up front here. An invite left pending can still meet the cap later when settled, which
  // pay then marks as cap_reached.
  if (inviter->reward_days + r.referrer_reward_days > r.max_reward_days) {
    return refusal(409, "REFERRAL_CAP_REACHED");
  }
  // reward would start a trial for a referee without a paid membership, so that case is refused
  // while trials are disabled.
  if (!data.settings.trial.enabled && !paid_membership_active(data, referee)) {
    return refusal(409, "REFERRAL_UNAVAILABLE");
  }

  // The referee is bound even when the invitation stays pending, which blocks entering another
  // code.
  referee.invited_by = inviter->id;
  referee.invited_at = now;
  Invite invite;
  invite.id = data.next_invite_id++;
  invite.inviter_id = inviter->id;
  invite.referee_id = referee.id;
  invite.email = referee.email;
  invite.at = now;
  // A referee seen only on the web gets a pending invitation and no days. settle_referrals pays it
  // on a later non-web sign-in.
  if (!on_app(referee)) {
    invite.status = "pending";
    data.invites.push_back(invite);
    return Json{{"pending", true},
                {"refereeRewardDays", r.referee_reward_days},
                {"refereeEndDate", nullptr},
                {"refereeHeld", false}};
  }
  // pay fills in the local invite's status, reward and flags, so the copy is appended only after
  // it.
  Json answer = pay(data, invite, *inviter, referee, device, ip);
  data.invites.push_back(invite);
  return answer;
}

// Pays every pending invitation of this account when it signs in on a non-web device. An
// invitation whose inviter no longer exists stays pending. The device and IP limits from
// apply_referral are not checked again here.
void settle_referrals(Data& data, Account& account, const Device& device, const std::string& ip) {
  if (lower(device.device_type) == "web") return;
  for (auto& invite : data.invites) {
    if (invite.referee_id != account.id || invite.status != "pending") continue;
    Account* inviter = data.account_by_id(invite.inviter_id);
    if (!inviter) continue;
    pay(data, invite, *inviter, account, &device, ip);
  }
}

void install_referral_routes(Router& router) {
  ServiceState& state = router.state();
  router.get("/user/referrals/stats", [&state](Call& call) { return stats(state, call); });
  router.get("/user/referrals/invites", [&state](Call& call) { return invites_page(state, call); });
  router.post("/user/referrals/apply", [&state](Call& call) { return apply(state, call); });
}

}  // namespace quorvane::testing::standin
