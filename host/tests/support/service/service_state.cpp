#include "service_state.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace quorvane::testing::standin {
namespace {

// Argon2id at a small cost: the stand-in hashes fixture passwords at every load and checks one
// per sign-in; the real service's cost is its own matter.
constexpr unsigned long long kHashOps = 2;
// Memory limit in bytes passed to crypto_pwhash_str, 1 MiB, alongside kHashOps as its operations
// limit.
constexpr size_t kHashMemory = 1 << 20;
// Seconds in one day; used for relative times such as "+2d", default membership lengths and trial
// lengths.
constexpr Seconds kDay = 86400;

// Default human texts for error codes; refusal looks a code up here only when the caller gave no
// message. std::less<> lets find take the string_view code without building a std::string.
const std::map<std::string, std::string, std::less<>>& code_messages() {
  static const std::map<std::string, std::string, std::less<>> kTexts = {
      {"VALIDATION_ERROR", "Please check your input and try again."},
      {"MISSING_TOKEN", "Authorization required"},
      {"INVALID_TOKEN", "Invalid or expired token"},
      {"SESSION_REVOKED", "This session has been signed out"},
      {"SESSION_EXPIRED", "Session expired, please sign in again"},
      {"AUTH_INVALID_CREDENTIALS", "Incorrect email or password"},
      {"AUTH_LOGIN_LOCKED", "Too many failed attempts, please try again later"},
      {"USER_ACCOUNT_SUSPENDED", "This account has been suspended"},
      {"USER_ACCOUNT_BANNED", "This account has been banned"},
      {"NO_PASSWORD", "This account signs in with Google or Apple"},
      {"DEVICE_LIMIT_EXCEEDED", "Device limit reached"},
      {"DEVICE_NOT_FOUND", "Device not found"},
      {"NO_DEVICE", "Device information is missing"},
      {"NO_MEMBERSHIP", "No active membership"},
      {"NOT_FOUND", "Not found"},
      {"REFERRAL_INVALID", "Invitation code is invalid."},
      {"REFERRAL_SELF", "You cannot use your own code."},
      {"REFERRAL_DISABLED", "Invitation rewards are currently unavailable."},
      {"REFERRAL_ACCOUNT", "Both accounts must be active with verified email addresses."},
      {"REFERRAL_TOO_LATE", "The new-account invitation period has ended."},
      {"REFERRAL_ALREADY_BOUND", "This account already has a different inviter."},
      {"REFERRAL_ALREADY_CLAIMED", "This account has already received an invitation reward."},
      {"REFERRAL_DEVICE_USED", "This device has already participated or belongs to the inviter."},
      {"REFERRAL_IP_LIMIT", "Too many rewards on this network today. Try again later."},
      {"REFERRAL_CAP_REACHED", "The inviter has insufficient room under the lifetime limit."},
      {"REFERRAL_NO_CREDIT", "At least one full reward day is required."},
      {"REFERRAL_UNAVAILABLE", "The trial plan is unavailable."},
      {"INTERNAL_ERROR", "Internal server error"},
  };
  return kTexts;
}

std::string base64url(const unsigned char* data, size_t len) {
  // sodium_base64_encoded_len counts a terminating NUL, so the buffer is one byte longer than the
  // text it will hold.
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Drops that NUL so the string holds only the encoded characters; a 32-byte HMAC comes out as 43
  // characters.
  out.resize(out.size() - 1);
  return out;
}

std::string base64url(std::string_view text) {
  return base64url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::optional<std::string> unbase64url(std::string_view text) {
  // Decoded data is never longer than its base64 text, so text.size() bytes are enough for the
  // output buffer.
  std::string out(text.size(), '\0');
  size_t len = 0;
  // With no ignore set, any character outside the URL-safe alphabet makes this call fail, and the
  // function then returns nullopt.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  // Shrinks to the number of bytes actually decoded.
  out.resize(len);
  return out;
}

// Computes a raw 32-byte HMAC-SHA256 of the message under the key and returns it as binary bytes
// in a std::string. Token signing base64url-encodes it, and token checking compares it raw against
// the decoded signature.
std::string hmac(const std::string& key, std::string_view message) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

// Maps a device type to its display OS name after trimming and lowercasing, so " MacOS " gives
// "macOS". Unknown types give an empty string, which callers treat as "no name known".
std::string os_name_of(const std::string& type) {
  static const std::map<std::string, std::string> kNames = {{"macos", "macOS"},
                                                            {"windows", "Windows"},
                                                            {"linux", "Linux"},
                                                            {"ios", "iOS"},
                                                            {"android", "Android"}};
  auto it = kNames.find(lower(trim(type)));
  return it == kNames.end() ? std::string() : it->second;
}

// A time of 0 means "never happened" and is written as JSON null instead of the 1970 epoch.
Json time_or_null(Seconds t) { return t == 0 ? Json(nullptr) : Json(iso_time(t)); }

// ---- reading a state document ----

[[noreturn]] void bad(const std::string& where, const std::string& what) {
  // Every reading error goes through here. The message is the member's path plus the problem, such
  // as "accounts[1].email: used twice".
  throw std::invalid_argument(where + ": " + what);
}

void only_keys(const Json& object, const std::string& where,
               std::initializer_list<const char*> keys) {
  // Also rejects non-objects, so callers can pass any member here without checking its type first.
  if (!object.is_object()) bad(where, "not an object");
  for (const auto& [key, value] : object.items()) {
    // Keys are compared exactly, so a member spelled with a different case is reported as unknown.
    if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; })) {
      bad(where, "unknown member \"" + key + "\"");
    }
  }
}

std::string text_at(const Json& o, const char* key, const std::string& where,
                    std::string fallback = {}) {
  // A null member counts as absent and yields the fallback, which lets a document clear a text
  // back to its default.
  if (!o.contains(key) || o.at(key).is_null()) return fallback;
  if (!o.at(key).is_string()) bad(where + "." + key, "not a text");
  return o.at(key).get<std::string>();
}

std::int64_t int_at(const Json& o, const char* key, const std::string& where,
                    std::int64_t fallback) {
  // Unlike text_at, a present null is an error here because it is not an integer. Negative numbers
  // are rejected too, so -1 fails with "not a whole number >= 0".
  if (!o.contains(key)) return fallback;
  if (!o.at(key).is_number_integer() || o.at(key).get<std::int64_t>() < 0) {
    bad(where + "." + key, "not a whole number >= 0");
  }
  return o.at(key).get<std::int64_t>();
}

bool bool_at(const Json& o, const char* key, const std::string& where, bool fallback) {
  if (!o.contains(key)) return fallback;
  if (!o.at(key).is_boolean()) bad(where + "." + key, "not a boolean");
  return o.at(key).get<bool>();
}

Seconds time_at(const Json& o, const char* key, const std::string& where, Seconds now,
                Seconds fallback = 0) {
  // Null or absent gives the fallback; any non-text value falls through to the error below because
  // t stays empty.
  if (!o.contains(key) || o.at(key).is_null()) return fallback;
  const auto t =
      o.at(key).is_string() ? parse_time(o.at(key).get<std::string>(), now) : std::nullopt;
  if (!t) bad(where + "." + key, "not a time (ISO 8601 UTC, \"now\" or \"+30d\"-like)");
  return *t;
}

// Reads onto the settings already in s, so any member the document leaves out keeps its current
// value. A partial document such as {"max_devices": 5} changes only that field. An error can leave
// s half written, so callers pass a copy.
void read_settings(Settings& s, const Json& o) {
  const std::string w = "settings";
  only_keys(o, w,
            {"access_token_ttl_s", "refresh_token_ttl_s", "web_login_token_ttl_s",
             "online_window_s", "max_devices", "code_ttl_s", "code_resend_s", "code_daily_limit",
             "code_max_attempts", "echo_code", "login_max_failures", "login_lock_s", "trial",
             "referral", "client_config", "oauth_email"});
  s.access_token_ttl_s = int_at(o, "access_token_ttl_s", w, s.access_token_ttl_s);
  s.refresh_token_ttl_s = int_at(o, "refresh_token_ttl_s", w, s.refresh_token_ttl_s);
  s.web_login_token_ttl_s = int_at(o, "web_login_token_ttl_s", w, s.web_login_token_ttl_s);
  s.online_window_s = int_at(o, "online_window_s", w, s.online_window_s);
  s.max_devices = static_cast<int>(int_at(o, "max_devices", w, s.max_devices));
  // Checked after reading because 0 would leave no room for any device; an account's own 0 falls
  // back to this value in device_limit.
  if (s.max_devices < 1) bad(w + ".max_devices", "below 1");
  s.code_ttl_s = int_at(o, "code_ttl_s", w, s.code_ttl_s);
  s.code_resend_s = int_at(o, "code_resend_s", w, s.code_resend_s);
  s.code_daily_limit = static_cast<int>(int_at(o, "code_daily_limit", w, s.code_daily_limit));
  s.code_max_attempts = static_cast<int>(int_at(o, "code_max_attempts", w, s.code_max_attempts));
  s.echo_code = bool_at(o, "echo_code", w, s.echo_code);
  s.login_max_failures = static_cast<int>(int_at(o, "login_max_failures", w, s.login_max_failures));
  s.login_lock_s = int_at(o, "login_lock_s", w, s.login_lock_s);
  s.client_config = text_at(o, "client_config", w, s.client_config);
  // Lowercased so it compares equal to account e-mails, which are stored lowercased.
  s.oauth_email = lower(text_at(o, "oauth_email", w, s.oauth_email));
  // The nested trial object is also partial: only the members it names replace the current trial
  // values.
  if (o.contains("trial")) {
    const auto& t = o.at("trial");
    const std::string tw = w + ".trial";
    only_keys(
        t, tw,
        {"enabled", "days", "traffic_limit", "level_name", "plan_name", "node_selection_mode"});
    s.trial.enabled = bool_at(t, "enabled", tw, s.trial.enabled);
    s.trial.days = static_cast<int>(int_at(t, "days", tw, s.trial.days));
    s.trial.traffic_limit = int_at(t, "traffic_limit", tw, s.trial.traffic_limit);
    s.trial.level_name = text_at(t, "level_name", tw, s.trial.level_name);
    s.trial.plan_name = text_at(t, "plan_name", tw, s.trial.plan_name);
    s.trial.node_selection_mode =
        text_at(t, "node_selection_mode", tw, s.trial.node_selection_mode);
  }
  if (o.contains("referral")) {
    const auto& r = o.at("referral");
    const std::string rw = w + ".referral";
    only_keys(r, rw,
              {"enabled", "referrer_reward_days", "referee_reward_days", "max_reward_days",
               "signup_window_days", "daily_ip_limit", "attempts_per_hour"});
    ReferralSettings& x = s.referral;
    // Reads a referral count with the same non-negative check as int_at and narrows it to int.
    const auto count = [&](const char* key, int fallback) {
      return static_cast<int>(int_at(r, key, rw, fallback));
    };
    x.enabled = bool_at(r, "enabled", rw, x.enabled);
    x.referrer_reward_days = count("referrer_reward_days", x.referrer_reward_days);
    x.referee_reward_days = count("referee_reward_days", x.referee_reward_days);
    x.max_reward_days = count("max_reward_days", x.max_reward_days);
    x.signup_window_days = count("signup_window_days", x.signup_window_days);
    x.daily_ip_limit = count("daily_ip_limit", x.daily_ip_limit);
    x.attempts_per_hour = count("attempts_per_hour", x.attempts_per_hour);
  }
}

// Writes exactly the members that read_settings accepts under "referral", so a snapshot can be
// loaded back.
Json referral_settings_json(const ReferralSettings& x) {
  return Json{{"enabled", x.enabled},
              {"referrer_reward_days", x.referrer_reward_days},
              {"referee_reward_days", x.referee_reward_days},
              {"max_reward_days", x.max_reward_days},
              {"signup_window_days", x.signup_window_days},
              {"daily_ip_limit", x.daily_ip_limit},
              {"attempts_per_hour", x.attempts_per_hour}};
}

// Builds one invite sent by the account with id inviter. Its id always comes from
// data.next_invite_id, which this call advances. The e-mail is trimmed, lowercased and must be
// valid; referee_id is filled later by link_invitees.
Invite read_invite(Data& data, std::int64_t inviter, const Json& o, const std::string& w) {
  only_keys(o, w, {"id", "email", "at", "status", "reward_days", "cap_reached", "held"});
  Invite i;
  i.id = data.next_invite_id++;
  i.inviter_id = inviter;
  i.email = lower(trim(text_at(o, "email", w)));
  if (!valid_email(i.email)) bad(w + ".email", "not an e-mail address");
  // Without an "at" member the invite is dated at the state's current time.
  i.at = time_at(o, "at", w, data.now(), data.now());
  // Invites without a status are taken as already rewarded.
  i.status = text_at(o, "status", w, "rewarded");
  i.reward_days = static_cast<int>(int_at(o, "reward_days", w, 0));
  i.cap_reached = bool_at(o, "cap_reached", w, false);
  i.held = bool_at(o, "held", w, false);
  return i;
}

// Past traffic of an account: {"at", "node_id", "device_id" (one of its devices), "upload",
// "download"}.
Usage read_usage(const Account& a, const Json& o, const std::string& w, Seconds now) {
  // Reads one record of past traffic. Its time is rounded down to the start of its hour: an "at"
  // of 7384 seconds gives hour 7200.
  only_keys(o, w,
            {"at", "node_id", "device_id", "device_name", "device_type", "upload", "download"});
  Usage u;
  u.account_id = a.id;
  u.hour = time_at(o, "at", w, now, now) / 3600 * 3600;
  u.node_id = o.contains("node_id") ? Json(o.at("node_id")) : Json(nullptr);
  u.device_id = text_at(o, "device_id", w);
  // Looks for the named device among the account's devices so that name and type can default to
  // that device's values; an unknown device_id leaves both empty unless the document gives them.
  const auto device = std::find_if(a.devices.begin(), a.devices.end(),
                                   [&](const Device& d) { return d.device_id == u.device_id; });
  u.device_name =
      text_at(o, "device_name", w, device == a.devices.end() ? "" : device->device_name);
  u.device_type =
      text_at(o, "device_type", w, device == a.devices.end() ? "" : device->device_type);
  u.upload = int_at(o, "upload", w, 0);
  u.download = int_at(o, "download", w, 0);
  return u;
}

Announcement read_announcement(const Json& o, const std::string& w, Seconds now) {
  only_keys(o, w,
            {"id", "type", "title", "content", "link_url", "is_pinned", "priority", "created_at",
             "langs"});
  Announcement n;
  // The id is required and kept as the JSON value it came as, number or text, so it reads back
  // unchanged.
  if (!o.contains("id") || !(o.at("id").is_number_integer() || o.at("id").is_string())) {
    bad(w + ".id", "neither a number nor a text");
  }
  n.id = o.at("id");
  n.type = text_at(o, "type", w, n.type);
  // Accepts a plain text or a non-empty object whose values are all texts, for example
  // {"en":"Hi","de":"Hallo"}. An empty object or one with a non-text value is rejected. Absent or
  // null yields null.
  const auto text_or_texts = [&](const char* key) {
    if (!o.contains(key) || o.at(key).is_null()) return Json(nullptr);
    const Json& v = o.at(key);
    const bool texts = v.is_object() && !v.empty() &&
                       std::all_of(v.begin(), v.end(), [](const Json& t) { return t.is_string(); });
    if (!v.is_string() && !texts) bad(w + "." + key, "neither a text nor texts by language");
    return Json(v);
  };
  n.title = text_or_texts("title");
  // title is required even though content may be left out.
  if (n.title.is_null()) bad(w + ".title", "missing");
  n.content = text_or_texts("content");
  n.link_url = text_at(o, "link_url", w);
  n.is_pinned = bool_at(o, "is_pinned", w, false);
  if (o.contains("priority") && !o.at("priority").is_number_integer()) {
    bad(w + ".priority", "not a whole number");
  }
  // The type was checked just above, so value() here only supplies 0 when priority is absent.
  n.priority = o.value("priority", 0);
  // Without created_at the time stays 0, which announcement_json writes as null.
  n.created_at = time_at(o, "created_at", w, now, 0);
  if (o.contains("langs")) {
    if (!o.at("langs").is_array()) bad(w + ".langs", "not a list");
    for (const auto& l : o.at("langs")) {
      if (!l.is_string()) bad(w + ".langs", "not a list of language codes");
      n.langs.push_back(l.get<std::string>());
    }
  }
  return n;
}

// Mirrors read_announcement so snapshot output loads back; an empty link_url and a zero created_at
// become null.
Json announcement_json(const Announcement& n) {
  return Json{{"id", n.id},
              {"type", n.type},
              {"title", n.title},
              {"content", n.content},
              {"link_url", n.link_url.empty() ? Json(nullptr) : Json(n.link_url)},
              {"is_pinned", n.is_pinned},
              {"priority", n.priority},
              {"created_at", n.created_at ? Json(iso_time(n.created_at)) : Json(nullptr)},
              {"langs", n.langs}};
}

// Each entry's error path carries its index, such as "announcements[2].title".
std::vector<Announcement> read_announcements(const Json& list, Seconds now) {
  if (!list.is_array()) bad("announcements", "not a list");
  std::vector<Announcement> out;
  for (size_t i = 0; i < list.size(); ++i) {
    out.push_back(read_announcement(list.at(i), "announcements[" + std::to_string(i) + "]", now));
  }
  return out;
}

// Invitees named by e-mail who have an account here are linked to it.
void link_invitees(Data& data) {
  // Runs after every account is known, because an invitee may appear later in the document than
  // its inviter. Invites already linked keep their referee.
  for (auto& i : data.invites) {
    if (i.referee_id) continue;
    if (const Account* a = data.account_by_email(i.email)) i.referee_id = a->id;
  }
}

// Defaults give a Pro membership ending 30 days after now (now + 2592000 seconds) with
// traffic_limit 0. plan_name defaults to the level name read just before it.
Membership read_membership(const Json& o, const std::string& w, Seconds now) {
  only_keys(
      o, w,
      {"level_name", "plan_name", "node_selection_mode", "end_date", "traffic_limit", "is_active"});
  Membership m;
  m.level_name = text_at(o, "level_name", w, "Pro");
  m.plan_name = text_at(o, "plan_name", w, m.level_name);
  m.node_selection_mode = text_at(o, "node_selection_mode", w, m.node_selection_mode);
  // Only these two selection modes are accepted, whether the value came from the document or the
  // default.
  if (m.node_selection_mode != "free_select" && m.node_selection_mode != "auto_only") {
    bad(w + ".node_selection_mode", "neither \"free_select\" nor \"auto_only\"");
  }
  m.end_date = time_at(o, "end_date", w, now, now + 30 * kDay);
  m.traffic_limit = int_at(o, "traffic_limit", w, 0);
  return m;
}

Device read_device(Data& data, const Json& o, const std::string& w, Seconds now) {
  only_keys(
      o, w,
      {"id", "device_id", "device_name", "device_type", "os_name", "os_version", "xray_uuid",
       "last_ip", "created_at", "last_login_at", "last_active_at", "last_heartbeat", "is_online"});
  Device d;
  // A missing id or an id of 0 means "assign one". next_device_id is then raised past whatever id
  // is used, so later devices never collide. Example: a device with id 5 sets next to 6, and a
  // following device without an id gets 6 and moves next to 7.
  d.id = int_at(o, "id", w, 0);
  if (d.id == 0) d.id = data.next_device_id;
  data.next_device_id = std::max(data.next_device_id, d.id + 1);
  d.device_id = text_at(o, "device_id", w);
  // Empty device_id and xray_uuid are replaced with fresh random UUIDs, so every loaded device has
  // both.
  if (d.device_id.empty()) d.device_id = random_uuid();
  d.device_type = text_at(o, "device_type", w, "macos");
  d.device_name = text_at(o, "device_name", w, "Desktop");
  // os_name defaults to the display name for the device type, which may be empty for unknown
  // types.
  d.os_name = text_at(o, "os_name", w, os_name_of(d.device_type));
  d.os_version = text_at(o, "os_version", w);
  d.xray_uuid = text_at(o, "xray_uuid", w);
  if (d.xray_uuid.empty()) d.xray_uuid = random_uuid();
  d.last_ip = text_at(o, "last_ip", w);
  d.created_at = time_at(o, "created_at", w, now, now);
  d.last_login_at = time_at(o, "last_login_at", w, now);
  d.last_active_at = time_at(o, "last_active_at", w, now);
  // The last heartbeat is kept as raw JSON and written back unchanged by account_json.
  if (o.contains("last_heartbeat")) d.last_heartbeat = o.at("last_heartbeat");
  return d;
}

// Applies an account's members onto a, for new accounts from add_account and for existing ones in
// upsert_account. Members left out keep a's current values. Lists that are given (devices,
// invites, usage) replace the account's whole list. id and email are handled by add_account and
// invited_by by resolve_inviter.
void read_account_members(Data& data, Account& a, const Json& o, const std::string& w) {
  const Seconds now = data.now();
  only_keys(o, w, {"id",         "email",        "password",    "password_hash",  "has_password",
                   "nickname",   "username",     "status",      "email_verified", "created_at",
                   "membership", "traffic_used", "max_devices", "devices",        "referral_code",
                   "invited_by", "avatar_url",   "reward_days", "held_days",      "invites",
                   "usage",      "sessions"});
  // A plain password wins over password_hash when both are present. An empty password clears the
  // hash, leaving an account that cannot sign in with a password.
  if (o.contains("password")) {
    const std::string password = text_at(o, "password", w);
    a.password_hash = password.empty() ? std::string() : hash_password(password);
  } else if (o.contains("password_hash")) {
    a.password_hash = text_at(o, "password_hash", w);
  }
  a.nickname = text_at(o, "nickname", w, a.nickname);
  a.username = text_at(o, "username", w, a.username);
  a.status = text_at(o, "status", w, a.status);
  if (a.status != "active" && a.status != "suspended" && a.status != "banned") {
    bad(w + ".status", "not \"active\", \"suspended\" or \"banned\"");
  }
  a.email_verified = bool_at(o, "email_verified", w, a.email_verified);
  // created_at keeps the account's existing time when it has one, otherwise falls back to now.
  a.created_at = time_at(o, "created_at", w, now, a.created_at ? a.created_at : now);
  // An explicit null removes the membership; an absent member keeps the current one.
  if (o.contains("membership")) {
    if (o.at("membership").is_null()) {
      a.membership.reset();
    } else {
      a.membership = read_membership(o.at("membership"), w + ".membership", now);
    }
  }
  a.traffic_used = int_at(o, "traffic_used", w, a.traffic_used);
  a.max_devices = static_cast<int>(int_at(o, "max_devices", w, a.max_devices));
  if (o.contains("devices")) {
    if (!o.at("devices").is_array()) bad(w + ".devices", "not a list");
    // The device list is cleared and rebuilt, so devices not in the new list are dropped;
    // upsert_account then revokes sessions of dropped devices.
    a.devices.clear();
    for (size_t i = 0; i < o.at("devices").size(); ++i) {
      a.devices.push_back(
          read_device(data, o.at("devices").at(i), w + ".devices[" + std::to_string(i) + "]", now));
    }
  }
  a.referral_code = text_at(o, "referral_code", w, a.referral_code);
  a.avatar_url = text_at(o, "avatar_url", w, a.avatar_url);
  a.reward_days = static_cast<int>(int_at(o, "reward_days", w, a.reward_days));
  a.held_days = static_cast<int>(int_at(o, "held_days", w, a.held_days));
  if (o.contains("invites")) {
    if (!o.at("invites").is_array()) bad(w + ".invites", "not a list");
    // Invites live in data, not in the account, so this account's old invites are erased there
    // before the new list is added.
    std::erase_if(data.invites, [&](const Invite& i) { return i.inviter_id == a.id; });
    for (size_t i = 0; i < o.at("invites").size(); ++i) {
      data.invites.push_back(read_invite(data, a.id, o.at("invites").at(i),
                                         w + ".invites[" + std::to_string(i) + "]"));
    }
  }
  // Read after devices so that usage device names and types default from the account's new device
  // list.
  if (o.contains("usage")) {
    if (!o.at("usage").is_array()) bad(w + ".usage", "not a list");
    std::erase_if(data.usage, [&](const Usage& u) { return u.account_id == a.id; });
    for (size_t i = 0; i < o.at("usage").size(); ++i) {
      data.usage.push_back(
          read_usage(a, o.at("usage").at(i), w + ".usage[" + std::to_string(i) + "]", now));
    }
  }
}

// Renders an account in the schema read_account_members and resolve_inviter accept, for snapshot
// and upsert_account replies. password_hash is included so a reloaded snapshot keeps the same
// hash. is_online and max_devices are the derived values, the effective limit from device_limit
// rather than the stored override.
Json account_json(const Data& data, const Account& a) {
  Json devices = Json::array();
  for (const auto& d : a.devices) {
    devices.push_back(Json{{"id", d.id},
                           {"device_id", d.device_id},
                           {"device_name", d.device_name},
                           {"device_type", d.device_type},
                           {"os_name", d.os_name},
                           {"os_version", d.os_version},
                           {"xray_uuid", d.xray_uuid},
                           {"last_ip", d.last_ip},
                           {"created_at", iso_time(d.created_at)},
                           {"last_login_at", time_or_null(d.last_login_at)},
                           {"last_active_at", time_or_null(d.last_active_at)},
                           {"last_heartbeat", d.last_heartbeat},
                           {"is_online", device_json(data, d, 0).at("is_online")}});
  }
  Json membership = nullptr;
  if (a.membership) {
    membership = Json{{"level_name", a.membership->level_name},
                      {"plan_name", a.membership->plan_name},
                      {"node_selection_mode", a.membership->node_selection_mode},
                      {"end_date", iso_time(a.membership->end_date)},
                      {"traffic_limit", a.membership->traffic_limit},
                      {"is_active", membership_active(data, a)}};
  }
  int sessions = 0;
  // Counts only sessions of this account that are not revoked; the bool adds as 0 or 1.
  for (const auto& [id, s] : data.sessions) sessions += s.account_id == a.id && !s.revoked;
  Json invites = Json::array();
  for (const auto& i : data.invites) {
    if (i.inviter_id != a.id) continue;
    invites.push_back(Json{{"email", i.email},
                           {"at", iso_time(i.at)},
                           {"status", i.status},
                           {"reward_days", i.reward_days},
                           {"cap_reached", i.cap_reached},
                           {"held", i.held}});
  }
  Json usage = Json::array();
  for (const auto& u : data.usage) {
    if (u.account_id != a.id) continue;
    usage.push_back(Json{{"at", iso_time(u.hour)},
                         {"node_id", u.node_id},
                         {"device_id", u.device_id},
                         {"device_name", u.device_name},
                         {"device_type", u.device_type},
                         {"upload", u.upload},
                         {"download", u.download}});
  }
  // invited_by is written as the inviter's e-mail, since resolve_inviter reads inviters by e-mail;
  // an id with no account gives null.
  auto inviter_it = data.accounts.find(a.invited_by);
  const Account* inviter = inviter_it == data.accounts.end() ? nullptr : &inviter_it->second;
  return Json{{"id", a.id},
              {"email", a.email},
              {"has_password", !a.password_hash.empty()},
              {"password_hash", a.password_hash},
              {"nickname", a.nickname},
              {"username", a.username},
              {"status", a.status},
              {"email_verified", a.email_verified},
              {"created_at", iso_time(a.created_at)},
              {"membership", membership},
              {"traffic_used", a.traffic_used},
              {"max_devices", device_limit(data, a)},
              {"devices", devices},
              {"referral_code", a.referral_code},
              {"avatar_url", a.avatar_url.empty() ? Json(nullptr) : Json(a.avatar_url)},
              {"invited_by", inviter ? Json(inviter->email) : Json(nullptr)},
              {"reward_days", a.reward_days},
              {"held_days", a.held_days},
              {"invites", invites},
              {"usage", usage},
              {"sessions", sessions}};
}

// Builds "QV" followed by six characters drawn from a 32-character alphabet with no I, O, 0 or 1.
// sizeof minus one leaves out the terminating NUL. randombytes_uniform gives an even draw over
// 0..31. The loop retries until no existing account holds the code.
std::string new_referral_code(Data& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  for (;;) {
    std::string code = "QV";
    for (int i = 0; i < 6; ++i) code += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    const bool taken =
        std::any_of(data.accounts.begin(), data.accounts.end(),
                    [&](const auto& entry) { return entry.second.referral_code == code; });
    if (!taken) return code;
  }
}

// Adds one account from a document. The e-mail is trimmed and lowercased, must be valid and
// unused. The id comes from the document or from next_account_id, must be unused, and always
// pushes next_account_id past itself.
Account& add_account(Data& data, const Json& o, const std::string& w) {
  if (!o.is_object()) bad(w, "not an object");
  const std::string email = lower(trim(text_at(o, "email", w)));
  if (!valid_email(email)) bad(w + ".email", "not an e-mail address");
  if (data.account_by_email(email)) bad(w + ".email", "used twice");
  std::int64_t id = int_at(o, "id", w, 0);
  if (id == 0) id = data.next_account_id;
  if (data.accounts.count(id)) bad(w + ".id", "used twice");
  data.next_account_id = std::max(data.next_account_id, id + 1);
  Account a;
  a.id = id;
  a.email = email;
  // created_at is set before members are read so that read_account_members keeps it when the
  // document gives none.
  a.created_at = data.now();
  read_account_members(data, a, o, w);
  // Generated only after members are read so that a referral_code given in the document is kept.
  if (a.referral_code.empty()) a.referral_code = new_referral_code(data);
  return data.accounts[id] = std::move(a);
}

// Inviters are named by e-mail; they are resolved once every account is known.
void resolve_inviter(Data& data, Account& a, const Json& o, const std::string& w) {
  // An absent invited_by leaves the inviter unchanged, and an empty one clears it.
  if (!o.contains("invited_by")) return;
  const std::string email = text_at(o, "invited_by", w);
  if (email.empty()) {
    a.invited_by = 0;
    return;
  }
  const Account* inviter = data.account_by_email(email);
  // The inviter must be some other account; naming the account's own e-mail is rejected.
  if (!inviter || inviter->id == a.id) bad(w + ".invited_by", "not another account's e-mail");
  // invited_at moves to now only when the inviter actually changes, so re-sending the same inviter
  // keeps the original time.
  if (a.invited_by != inviter->id) a.invited_at = data.now();
  a.invited_by = inviter->id;
}

}  // namespace

// ---- envelope ----

Reply ok(Json data, int status) {
  // Successful replies always carry success true, the payload under "data" and message "ok".
  return Reply{status, Json{{"success", true}, {"data", std::move(data)}, {"message", "ok"}}};
}

// Builds a failure envelope. An empty message is looked up in code_messages, and a code with no
// entry there uses the code itself as its message. The same text appears in error.message and in
// the top-level message.
Reply refusal(int status, std::string_view code, std::string_view message, Json details) {
  std::string text(message);
  if (text.empty()) {
    auto it = code_messages().find(code);
    text = it == code_messages().end() ? std::string(code) : it->second;
  }
  Json error{{"code", code}, {"message", text}, {"details", std::move(details)}};
  return Reply{
      status,
      Json{{"success", false}, {"data", nullptr}, {"error", std::move(error)}, {"message", text}}};
}

Reply validation_error(const Json& field_errors) {
  // Per-field errors go under details.errors, such as {"device_id": ["must be ..."]}.
  return refusal(400, "VALIDATION_ERROR", {}, Json{{"errors", field_errors}});
}

// ---- text helpers ----

std::string iso_time(Seconds t) {
  // Formats seconds since the epoch as UTC with a trailing Z; 0 gives "1970-01-01T00:00:00Z".
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

std::optional<Seconds> parse_time(const std::string& text, Seconds now) {
  // Accepts three forms: "now", a signed offset from now such as "+30d" or "-90m", and an exact
  // UTC time "YYYY-MM-DDTHH:MM:SSZ". Anything else gives nullopt.
  if (text == "now") return now;
  // An offset needs at least a sign, one digit and a unit letter, hence the minimum of three
  // characters.
  if (text.size() >= 3 && (text[0] == '+' || text[0] == '-')) {
    static const std::map<char, Seconds> kUnits = {{'d', kDay}, {'h', 3600}, {'m', 60}, {'s', 1}};
    auto unit = kUnits.find(text.back());
    const std::string digits = text.substr(1, text.size() - 2);
    // At most nine digits keeps stoll and the multiplication well inside 64 bits. Example: "+30d"
    // gives now + 30 * 86400 = now + 2592000, and "-90m" gives now - 5400.
    if (unit == kUnits.end() || digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const Seconds amount = std::stoll(digits) * unit->second;
    return text[0] == '+' ? now + amount : now - amount;
  }
  std::tm tm{};
  char z = 0;
  int consumed = 0;
  // %n records how many characters were read, so trailing text after the Z is rejected by the
  // consumed check.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &z, &consumed) != 7 ||
      z != 'Z' || static_cast<size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, so the parsed values are shifted before
  // timegm reads them as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<Seconds>(timegm(&tm));
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Each char is passed as unsigned char because tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Strips leading and trailing whitespace as std::isspace defines it; inner spaces stay.
std::string trim(std::string_view text) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool valid_email(std::string_view e) {
  if (e.empty() || e.size() > 254) return false;
  if (std::any_of(e.begin(), e.end(),
                  [](unsigned char c) { return std::isspace(c) != 0 || c < 0x20; })) {
    return false;
  }
  const auto at = e.find('@');
  if (at == std::string_view::npos || at == 0 || e.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view domain = e.substr(at + 1);
  // Starting the search at 1 means a dot right after the @ does not count.
  const auto dot = domain.find('.', 1);
  return !domain.empty() && dot != std::string_view::npos && domain.back() != '.' &&
         domain.front() != '.';
}

std::size_t text_length(std::string_view text) {
  // Counts UTF-8 characters by skipping continuation bytes, which have the bit pattern 10xxxxxx.
  // "é", stored as two bytes, counts as 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// Returns the given number of random bytes as unpadded base64url text: 16 bytes give 22
// characters, 24 give 32 and 32 give 43.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return base64url(raw);
}

std::string random_uuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // These two lines set the version-4 and variant bits of a random UUID, so the text has a 4 at
  // the start of its third group.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 36 characters of UUID text plus the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string hash_password(const std::string& password) {
  // Fixture passwords are hashed at every load; one hash per text serves them all.
  static std::mutex memo_mutex;
  static std::map<std::string, std::string> memo;
  {
    std::lock_guard lock(memo_mutex);
    // A password already hashed returns the same hash string every time, which also keeps snapshot
    // hashes stable across loads.
    if (auto it = memo.find(password); it != memo.end()) return it->second;
  }
  // The lock is not held while hashing, so two threads can hash the same text at once; whichever
  // stores last wins, and both hashes verify the password.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), kHashOps, kHashMemory) != 0) {
    throw std::runtime_error("password hashing failed");
  }
  std::lock_guard lock(memo_mutex);
  return memo[password] = out;
}

bool verify_password(const std::string& hash, const std::string& password) {
  // An empty hash marks an account without a password, and such an account never verifies any
  // password.
  return !hash.empty() &&
         crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// ---- tokens ----

std::string issue_access_token(const Data& data, const Session& session) {
  // Builds a compact JWT: base64url header and payload joined by dots, then the HMAC-SHA256 of
  // that text under data.jwt_key. sub is the account id as text, sid and did name the session and
  // device, and exp is now plus access_token_ttl_s.
  const Seconds now = data.now();
  const std::string header = base64url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string payload = base64url(Json{{"sub", std::to_string(session.account_id)},
                                             {"sid", session.id},
                                             {"did", session.device_id},
                                             {"typ", "access"},
                                             {"iat", now},
                                             {"exp", now + data.settings.access_token_ttl_s}}
                                            .dump());
  const std::string signing_input = header + "." + payload;
  return signing_input + "." + base64url(hmac(data.jwt_key, signing_input));
}

std::optional<AccessClaims> read_access_token(const Data& data, const std::string& token) {
  // A token must have exactly three dot-separated parts; a fourth dot or fewer than two dots gives
  // nullopt.
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return std::nullopt;
  }
  // The signature is checked before anything in the token is decoded or parsed. sodium_memcmp
  // takes the same time wherever the bytes differ, and the size is compared first so it only reads
  // equal lengths.
  const auto signature = unbase64url(std::string_view(token).substr(second + 1));
  const std::string expected = hmac(data.jwt_key, std::string_view(token).substr(0, second));
  if (!signature || signature->size() != expected.size() ||
      sodium_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  const auto header = unbase64url(std::string_view(token).substr(0, first));
  const auto payload = unbase64url(std::string_view(token).substr(first + 1, second - first - 1));
  if (!header || !payload) return std::nullopt;
  // Parsing without exceptions returns a discarded value on bad JSON, which the is_object checks
  // below then reject.
  const auto h = Json::parse(*header, nullptr, false);
  const auto p = Json::parse(*payload, nullptr, false);
  // The header must say HS256 and the payload must be an access token with integer exp and text
  // sid and sub. Expiry is not checked here; authenticate compares exp with the state's clock.
  if (!h.is_object() || h.value("alg", "") != "HS256" || !p.is_object() ||
      p.value("typ", "") != "access" || !p.contains("exp") || !p.at("exp").is_number_integer() ||
      !p.contains("sid") || !p.at("sid").is_string() || !p.contains("sub") ||
      !p.at("sub").is_string()) {
    return std::nullopt;
  }
  AccessClaims claims;
  // sub holds the account id as text, so a non-numeric sub makes stoll throw and the token is
  // refused.
  try {
    claims.account_id = std::stoll(p.at("sub").get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  claims.session_id = p.at("sid").get<std::string>();
  claims.exp = p.at("exp").get<Seconds>();
  return claims;
}

std::variant<Authenticated, Reply> authenticate(Data& data, const std::string& authorization,
                                                bool device_bound) {
  constexpr std::string_view kScheme = "bearer ";
  // The scheme is matched case-insensitively, and something must follow "bearer ", so a bare
  // "Bearer " is MISSING_TOKEN.
  if (authorization.size() <= kScheme.size() ||
      lower(authorization.substr(0, kScheme.size())) != kScheme) {
    return refusal(401, "MISSING_TOKEN");
  }
  const auto claims = read_access_token(data, trim(authorization.substr(kScheme.size())));
  if (!claims) return refusal(401, "INVALID_TOKEN");
  // Expiry is judged by the state's clock, so advance_clock can expire tokens without waiting.
  if (claims->exp <= data.now()) return refusal(401, "INVALID_TOKEN", "Token expired");
  auto session = data.sessions.find(claims->session_id);
  // The session must exist and belong to the token's account; sessions dropped by load or issued
  // under another key fail here or at the signature.
  if (session == data.sessions.end() || session->second.account_id != claims->account_id) {
    return refusal(401, "INVALID_TOKEN");
  }
  Session& s = session->second;
  if (s.revoked) {
    // A session ended because its device was removed answers DEVICE_NOT_FOUND on device-bound
    // calls, so clients can tell removal from plain sign-out.
    if (s.device_removed && device_bound) return refusal(403, "DEVICE_NOT_FOUND");
    return refusal(401, "SESSION_REVOKED");
  }
  Account* account = data.account_by_id(s.account_id);
  if (!account) return refusal(401, "INVALID_TOKEN");
  // Suspended and banned accounts are refused even with a valid token.
  if (auto refused = account_refusal(*account)) return *refused;
  Device* device = data.device_of(*account, s.device_id);
  // The device is required only when device_bound is set; other calls get a null device pointer.
  if (!device && device_bound) return refusal(403, "DEVICE_NOT_FOUND");
  return Authenticated{account, &s, device};
}

std::optional<Reply> account_refusal(const Account& account) {
  if (account.status == "suspended") return refusal(403, "USER_ACCOUNT_SUSPENDED");
  if (account.status == "banned") return refusal(403, "USER_ACCOUNT_BANNED");
  return std::nullopt;
}

// ---- devices and sessions ----

std::variant<DeviceInfo, Reply> read_device_info(const Json& body) {
  // Reads the optional device fields of a request body. Every bad field is collected before
  // replying, so one validation_error lists all of them. Absent or null fields keep DeviceInfo's
  // own defaults.
  DeviceInfo info;
  Json errors = Json::object();
  const auto text = [&](const char* key, std::size_t max) -> std::optional<std::string> {
    if (!body.contains(key) || body.at(key).is_null()) return std::nullopt;
    // Lengths are counted in UTF-8 characters through text_length, and a text that is only
    // whitespace counts as empty.
    if (!body.at(key).is_string() || trim(body.at(key).get<std::string>()).empty() ||
        text_length(body.at(key).get<std::string>()) > max) {
      errors[key] = Json::array(
          {"must be a non-empty text of at most " + std::to_string(max) + " characters"});
      return std::nullopt;
    }
    return trim(body.at(key).get<std::string>());
  };
  info.device_id = text("device_id", 128);
  if (auto type = text("device_type", 32)) info.device_type = lower(*type);
  if (auto name = text("device_name", 100)) info.device_name = *name;
  if (!errors.empty()) return validation_error(errors);
  return info;
}

int device_limit(const Data& data, const Account& account) {
  // An account's own positive limit overrides the service setting; 0 means "use the setting".
  return account.max_devices > 0 ? account.max_devices : data.settings.max_devices;
}

std::variant<Device*, Reply> sign_in_device(Data& data, Account& account, const DeviceInfo& info,
                                            const std::string& ip) {
  // A device_id the account already has signs in again on that device: it takes the new name, type
  // and IP and skips the limit check.
  if (info.device_id) {
    for (auto& d : account.devices) {
      if (d.device_id == *info.device_id) {
        d.device_name = info.device_name;
        d.device_type = info.device_type;
        // os_name is replaced only when the new type maps to a known name, so an unknown type
        // keeps the previous OS name.
        if (const std::string os = os_name_of(d.device_type); !os.empty()) d.os_name = os;
        d.last_ip = ip;
        settle_referrals(data, account, d, ip);
        return &d;
      }
    }
  }
  const int limit = device_limit(data, account);
  // New devices are refused once the account holds as many devices as its limit. With a limit of 3
  // and 3 devices, the refusal lists those devices so the client can offer one to remove.
  if (static_cast<int>(account.devices.size()) >= limit) {
    Json devices = Json::array();
    for (const auto& d : account.devices) devices.push_back(limit_device_json(data, d));
    return refusal(403, "DEVICE_LIMIT_EXCEEDED", {},
                   Json{{"devices", devices}, {"max_devices", limit}});
  }
  Device d;
  d.id = data.next_device_id++;
  // Without a client-supplied device_id the new device gets a random UUID.
  d.device_id = info.device_id.value_or(random_uuid());
  d.device_name = info.device_name;
  d.device_type = info.device_type;
  d.os_name = os_name_of(d.device_type);
  d.xray_uuid = random_uuid();
  d.last_ip = ip;
  d.created_at = data.now();
  account.devices.push_back(std::move(d));
  // settle_referrals is given the stored device rather than the local copy that was moved from.
  settle_referrals(data, account, account.devices.back(), ip);
  return &account.devices.back();
}

// Creates a session for the device and returns the sign-in payload. Session id, refresh token and
// client token are random 16, 32 and 24 bytes. The refresh token is also indexed in
// data.refresh_tokens to find its session.
Json start_session(Data& data, Account& account, Device& device) {
  Session s;
  s.id = random_token(16);
  s.account_id = account.id;
  s.device_id = device.id;
  s.refresh_token = random_token(32);
  s.refresh_expires_at = data.now() + data.settings.refresh_token_ttl_s;
  s.client_token = random_token(24);
  device.last_login_at = data.now();
  // A successful sign-in clears the failed-login count and any lock.
  account.failed_logins = 0;
  account.locked_until = 0;
  data.refresh_tokens[s.refresh_token] = s.id;
  // The access token is issued from the stored session so it names the same id and device as the
  // table entry.
  const Session& stored = data.sessions[s.id] = s;
  return Json{
      {"user", profile_json(data, account)},
      {"tokens",
       {{"access_token", issue_access_token(data, stored)},
        {"refresh_token", stored.refresh_token},
        {"client_token", stored.client_token},
        {"token_type", "Bearer"},
        {"expires_in", data.settings.access_token_ttl_s}}},
      {"device",
       {{"device_id", device.device_id}, {"id", device.id}, {"xray_uuid", device.xray_uuid}}}};
}

std::optional<Reply> check_code(Data& data, const std::string& email, const std::string& purpose,
                                const std::string& code) {
  // Codes are kept per (e-mail, purpose) pair. Checks run in order: no code, already used,
  // attempts exhausted, expired, then wrong code. Only a wrong code counts an attempt, and success
  // leaves used and attempts unchanged.
  auto it = data.codes.find({email, purpose});
  if (it == data.codes.end()) return refusal(400, "AUTH_INVALID_CODE");
  VerificationCode& sent = it->second;
  if (sent.used) return refusal(400, "CODE_USED");
  if (sent.attempts >= data.settings.code_max_attempts) return refusal(429, "TOO_MANY_ATTEMPTS");
  if (sent.expires_at <= data.now()) return refusal(400, "AUTH_CODE_EXPIRED");
  // Compares over the shorter length and then requires equal lengths, so "1234" against "123456"
  // fails even though their first four bytes match.
  if (sodium_memcmp(sent.code.data(), code.data(), std::min(code.size(), sent.code.size())) != 0 ||
      code.size() != sent.code.size()) {
    ++sent.attempts;
    // With code_max_attempts 5, a second wrong code reports attempts_left 3.
    return refusal(400, "AUTH_INVALID_CODE", {},
                   Json{{"attempts_left", data.settings.code_max_attempts - sent.attempts}});
  }
  return std::nullopt;
}

bool grant_trial(Data& data, Account& account, const Device& device) {
  const TrialSettings& trial = data.settings.trial;
  // Each device_id gets a trial once across all accounts, since trial_devices is shared state.
  if (!trial.enabled || data.trial_devices.count(device.device_id)) return false;
  Membership m;
  m.level_name = trial.level_name;
  m.plan_name = trial.plan_name;
  m.node_selection_mode = trial.node_selection_mode;
  // Replaces any current membership; a 3-day trial ends at now + 259200 seconds.
  m.end_date = data.now() + trial.days * kDay;
  m.traffic_limit = trial.traffic_limit;
  account.membership = m;
  data.trial_devices.insert(device.device_id);
  return true;
}

// Adds an account with the next free id, the given e-mail and hash as passed, creation time now
// and a fresh unique referral code.
Account& create_account(Data& data, const std::string& email, const std::string& password_hash) {
  Account a;
  a.id = data.next_account_id++;
  a.email = email;
  a.password_hash = password_hash;
  a.created_at = data.now();
  a.referral_code = new_referral_code(data);
  return data.accounts[a.id] = std::move(a);
}

void revoke_device_sessions(Data& data, std::int64_t device_id, bool removed) {
  // Matches sessions by the device's numeric id, not its device_id text. Sessions already revoked
  // keep their earlier device_removed flag.
  for (auto& [id, s] : data.sessions) {
    if (s.device_id != device_id || s.revoked) continue;
    s.revoked = true;
    s.device_removed = removed;
  }
}

// ---- records as the client reads them ----

bool membership_active(const Data& data, const Account& account) {
  // A membership past its end_date still exists but is inactive; exactly at end_date counts as
  // inactive.
  return account.membership && account.membership->end_date > data.now();
}

Json profile_json(const Data& data, const Account& a) {
  (void)data;
  // Empty texts are sent as null; has_password is derived from whether a hash is stored.
  return Json{{"id", a.id},
              {"email", a.email},
              {"nickname", a.nickname.empty() ? Json(nullptr) : Json(a.nickname)},
              {"username", a.username.empty() ? Json(nullptr) : Json(a.username)},
              {"avatar_url", a.avatar_url.empty() ? Json(nullptr) : Json(a.avatar_url)},
              {"email_verified", a.email_verified},
              {"has_password", !a.password_hash.empty()},
              {"referral_code", a.referral_code},
              {"created_at", iso_time(a.created_at)}};
}

Json membership_status_json(const Data& data, const Account& a) {
  // Without a membership the payload has membership null and traffic_limit 0, while traffic_used
  // is still reported.
  Json membership = nullptr;
  std::int64_t limit = 0;
  if (a.membership) {
    limit = a.membership->traffic_limit;
    membership = Json{{"is_active", membership_active(data, a)},
                      {"end_date", iso_time(a.membership->end_date)},
                      {"level_name", a.membership->level_name},
                      {"plan_name", a.membership->plan_name},
                      {"node_selection_mode", a.membership->node_selection_mode}};
  }
  return Json{
      {"membership", membership}, {"traffic_used", a.traffic_used}, {"traffic_limit", limit}};
}

Json device_json(const Data& data, const Device& d, std::int64_t current) {
  // A device is online when it was active within online_window_s seconds. With a 300-second
  // window, activity 300 seconds ago is online and 301 is not; a device never active is offline.
  const bool online =
      d.last_active_at != 0 && data.now() - d.last_active_at <= data.settings.online_window_s;
  // is_current compares the numeric device id with current, so passing 0 marks no device as
  // current.
  return Json{{"id", d.id},
              {"device_id", d.device_id},
              {"device_name", d.device_name},
              {"device_type", d.device_type},
              {"os_name", d.os_name.empty() ? Json(nullptr) : Json(d.os_name)},
              {"os_version", d.os_version.empty() ? Json(nullptr) : Json(d.os_version)},
              {"is_current", d.id == current},
              {"is_online", online},
              {"last_active_at", time_or_null(d.last_active_at)},
              {"last_login_at", time_or_null(d.last_login_at)},
              {"last_ip", d.last_ip.empty() ? Json(nullptr) : Json(d.last_ip)},
              {"last_location", d.last_ip.empty() ? Json(nullptr) : Json(d.last_ip)},
              {"created_at", iso_time(d.created_at)}};
}

Json limit_device_json(const Data& data, const Device& d) {
  // Reuses device_json for is_online and last_ip so the refusal list agrees with the device list;
  // last_login_at is an empty text rather than null when never set.
  const Json full = device_json(data, d, 0);
  return Json{{"id", d.id},
              {"device_name", d.device_name},
              {"device_type", d.device_type},
              {"last_login_at", d.last_login_at ? Json(iso_time(d.last_login_at)) : Json("")},
              {"is_online", full.at("is_online")},
              {"last_ip", full.at("last_ip")}};
}

// ---- Data ----

Seconds Data::now() const {
  // Wall-clock seconds shifted by clock_offset, so every expiry and window in the state follows
  // advance_clock.
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return wall.count() + clock_offset;
}

Account* Data::account_by_email(std::string_view email) {
  // The lookup e-mail is trimmed and lowercased to match stored e-mails; the search is a linear
  // scan over all accounts.
  const std::string key = lower(trim(email));
  for (auto& [id, a] : accounts) {
    if (a.email == key) return &a;
  }
  return nullptr;
}

Account* Data::account_by_id(std::int64_t id) {
  auto it = accounts.find(id);
  return it == accounts.end() ? nullptr : &it->second;
}

Device* Data::device_of(Account& account, std::int64_t device_id) {
  for (auto& d : account.devices) {
    if (d.id == device_id) return &d;
  }
  return nullptr;
}

// ---- ServiceState ----

ServiceState::ServiceState() {
  // Each instance draws its own random signing key, so tokens from another instance fail the
  // signature check.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  data_.jwt_key = std::string(crypto_auth_hmacsha256_KEYBYTES, '\0');
  randombytes_buf(data_.jwt_key.data(), data_.jwt_key.size());
}

void ServiceState::load(const Json& document) {
  // "now" is the snapshot's own, so that a snapshot reads back.
  only_keys(document, "state", {"now", "settings", "accounts", "trial_devices", "announcements"});
  // Builds the whole new state apart from the live one; if anything throws, data_ is left as it
  // was. Sessions, codes, faults and knobs start empty, so earlier tokens stop being accepted
  // after a load.
  Data fresh;
  {
    std::lock_guard lock(mutex_);
    // The signing key and clock offset carry over so the clock stays where tests moved it.
    fresh.jwt_key = data_.jwt_key;
    fresh.clock_offset = data_.clock_offset;
  }
  if (document.contains("settings")) read_settings(fresh.settings, document.at("settings"));
  if (document.contains("accounts")) {
    const auto& accounts = document.at("accounts");
    if (!accounts.is_array()) bad("accounts", "not a list");
    std::vector<Account*> added;
    // Accounts are read in two passes: all are added first, then inviters are resolved, so an
    // inviter may be listed after the account it invited.
    for (size_t i = 0; i < accounts.size(); ++i) {
      added.push_back(&add_account(fresh, accounts.at(i), "accounts[" + std::to_string(i) + "]"));
    }
    for (size_t i = 0; i < accounts.size(); ++i) {
      resolve_inviter(fresh, *added[i], accounts.at(i), "accounts[" + std::to_string(i) + "]");
    }
  }
  if (document.contains("trial_devices")) {
    const auto& devices = document.at("trial_devices");
    if (!devices.is_array()) bad("trial_devices", "not a list");
    for (const auto& d : devices) {
      if (!d.is_string()) bad("trial_devices", "not a list of texts");
      fresh.trial_devices.insert(d.get<std::string>());
    }
  }
  if (document.contains("announcements")) {
    // Read with the new state's clock, which already carries the copied offset.
    fresh.announcements = read_announcements(document.at("announcements"), fresh.now());
  }
  // Runs last so invites match accounts added anywhere in the document.
  link_invitees(fresh);
  std::lock_guard lock(mutex_);
  data_ = std::move(fresh);
}

Json ServiceState::snapshot() const {
  // Held for the whole render so the output is one consistent view.
  std::lock_guard lock(mutex_);
  const Settings& s = data_.settings;
  Json settings{{"access_token_ttl_s", s.access_token_ttl_s},
                {"refresh_token_ttl_s", s.refresh_token_ttl_s},
                {"web_login_token_ttl_s", s.web_login_token_ttl_s},
                {"online_window_s", s.online_window_s},
                {"max_devices", s.max_devices},
                {"code_ttl_s", s.code_ttl_s},
                {"code_resend_s", s.code_resend_s},
                {"code_daily_limit", s.code_daily_limit},
                {"code_max_attempts", s.code_max_attempts},
                {"echo_code", s.echo_code},
                {"login_max_failures", s.login_max_failures},
                {"login_lock_s", s.login_lock_s},
                {"trial",
                 {{"enabled", s.trial.enabled},
                  {"days", s.trial.days},
                  {"traffic_limit", s.trial.traffic_limit},
                  {"level_name", s.trial.level_name},
                  {"plan_name", s.trial.plan_name},
                  {"node_selection_mode", s.trial.node_selection_mode}}},
                {"client_config", s.client_config},
                {"oauth_email", s.oauth_email},
                {"referral", referral_settings_json(s.referral)}};
  Json accounts = Json::array();
  for (const auto& [id, a] : data_.accounts) accounts.push_back(account_json(data_, a));
  Json announcements = Json::array();
  for (const auto& n : data_.announcements) announcements.push_back(announcement_json(n));
  // Writes the same top-level members that load accepts, so this output can be loaded again.
  return Json{{"now", iso_time(data_.now())},
              {"settings", settings},
              {"accounts", accounts},
              {"trial_devices", data_.trial_devices},
              {"announcements", announcements}};
}

void ServiceState::update_settings(const Json& settings) {
  std::lock_guard lock(mutex_);
  // read_settings may throw partway, so it writes into a copy that replaces the live settings only
  // after it returns.
  Settings next = data_.settings;
  read_settings(next, settings);
  data_.settings = std::move(next);
}

Json ServiceState::upsert_account(const Json& account) {
  std::lock_guard lock(mutex_);
  if (!account.is_object()) bad("account", "not an object");
  // Worked on a copy so that a document that does not read changes nothing.
  Data copy = data_;
  // An existing account is found by e-mail and updated member by member; otherwise a new account
  // is added from the document.
  Account* existing = copy.account_by_email(text_at(account, "email", "account"));
  Account& a = existing ? *existing : add_account(copy, account, "account");
  if (existing) read_account_members(copy, a, account, "account");
  // Runs after the account exists in the copy so resolve_inviter can tell it apart from its
  // inviter.
  resolve_inviter(copy, a, account, "account");
  link_invitees(copy);
  // Sessions of devices that are gone end with them.
  for (auto& [id, s] : copy.sessions) {
    // A device that the account no longer lists has its sessions revoked as removed, so
    // authenticate answers DEVICE_NOT_FOUND for them.
    if (s.account_id == a.id && !s.revoked && !copy.device_of(a, s.device_id)) {
      revoke_device_sessions(copy, s.device_id, true);
    }
  }
  // Rendered from the copy before it replaces data_, so the reply shows the state that was stored.
  Json out = account_json(copy, a);
  data_ = std::move(copy);
  return out;
}

void ServiceState::set_announcements(const Json& announcements) {
  std::lock_guard lock(mutex_);
  // The new list is fully read before it replaces the old one, so an error keeps the current
  // announcements.
  data_.announcements = read_announcements(announcements, data_.now());
}

void ServiceState::set_knobs(const Json& knobs) {
  // Members are checked before the lock because only the given JSON is read here; all three knobs
  // are applied together at the end, and only if every member reads.
  only_keys(knobs, "knobs", {"heartbeat", "config_refusal", "send_code_failure"});
  std::lock_guard lock(mutex_);
  HeartbeatKnobs next = data_.heartbeat;
  if (knobs.contains("heartbeat")) {
    const auto& h = knobs.at("heartbeat");
    only_keys(h, "knobs.heartbeat",
              {"force_disconnect", "relay_delta", "config_updated", "announcement"});
    // Each heartbeat list knob accepts one value or a list of values, and adds them to what is
    // already queued instead of replacing it.
    const auto each = [&](const char* key, auto&& add) {
      if (!h.contains(key)) return;
      const auto& v = h.at(key);
      if (v.is_array()) {
        for (const auto& item : v) add(item);
      } else {
        add(v);
      }
    };
    each("force_disconnect", [&](const Json& v) {
      if (!v.is_string() || v.get<std::string>().empty()) {
        bad("knobs.heartbeat.force_disconnect", "not a reason text");
      }
      next.force_disconnect.push_back(v.get<std::string>());
    });
    each("relay_delta", [&](const Json& v) {
      if (!v.is_object()) bad("knobs.heartbeat.relay_delta", "not an object");
      next.relay_delta.push_back(v);
    });
    each("announcement", [&](const Json& v) {
      if (!v.is_object()) bad("knobs.heartbeat.announcement", "not an object");
      next.announcement.push_back(v);
    });
    if (h.contains("config_updated")) {
      const auto& v = h.at("config_updated");
      if (v.is_boolean()) {
        // config_updated is a count added to the current one: true adds 1, false adds nothing and
        // a number adds that many.
        next.config_updated += v.get<bool>() ? 1 : 0;
      } else if (v.is_number_integer() && v.get<int>() >= 0) {
        next.config_updated += v.get<int>();
      } else {
        bad("knobs.heartbeat.config_updated", "neither a boolean nor a count");
      }
    }
  }
  std::optional<std::string> refusal_code = data_.config_refusal;
  if (knobs.contains("config_refusal")) {
    const auto& v = knobs.at("config_refusal");
    if (v.is_null()) {
      // null clears the stored refusal code and a non-empty text sets it.
      refusal_code.reset();
    } else if (v.is_string() && !v.get<std::string>().empty()) {
      refusal_code = v.get<std::string>();
    } else {
      bad("knobs.config_refusal", "neither a code nor null");
    }
  }
  int failures = data_.send_code_failures;
  if (knobs.contains("send_code_failure")) {
    const auto& v = knobs.at("send_code_failure");
    if (v.is_boolean()) {
      // true adds one failure, false resets the count to 0 and a number sets it outright.
      failures = v.get<bool>() ? failures + 1 : 0;
    } else if (v.is_number_integer() && v.get<int>() >= 0) {
      failures = v.get<int>();
    } else {
      bad("knobs.send_code_failure", "neither a boolean nor a count");
    }
  }
  data_.heartbeat = std::move(next);
  data_.config_refusal = refusal_code;
  data_.send_code_failures = failures;
}

void ServiceState::add_faults(const Json& faults) {
  // All faults are read before any is stored, so one bad entry adds none of them.
  if (!faults.is_array()) bad("faults", "not a list");
  std::vector<Fault> added;
  for (size_t i = 0; i < faults.size(); ++i) {
    const std::string w = "faults[" + std::to_string(i) + "]";
    const auto& f = faults.at(i);
    only_keys(f, w,
              {"method", "path", "status", "code", "message", "body", "times", "delay_ms",
               "pass_through"});
    Fault fault;
    fault.method = text_at(f, "method", w);
    fault.path = text_at(f, "path", w);
    if (fault.path.empty() || fault.path.front() != '/') bad(w + ".path", "not a path");
    const int status = static_cast<int>(int_at(f, "status", w, 500));
    if (status < 100 || status > 599) bad(w + ".status", "not an HTTP status");
    if (f.contains("body")) {
      // A given body is sent as is with the status; otherwise the reply is a refusal envelope
      // whose code defaults to INTERNAL_ERROR, with status 500 when none is given.
      fault.reply = Reply{status, f.at("body")};
    } else {
      fault.reply =
          refusal(status, text_at(f, "code", w, "INTERNAL_ERROR"), text_at(f, "message", w));
    }
    fault.times = static_cast<int>(int_at(f, "times", w, 1));
    // times defaults to 1; int_at already rejects negative counts, and 0 is refused here.
    if (fault.times == 0) bad(w + ".times", "zero");
    fault.delay_ms = static_cast<int>(int_at(f, "delay_ms", w, 0));
    fault.pass_through = bool_at(f, "pass_through", w, false);
    // A pass-through fault cannot also name a status, body or code.
    if (fault.pass_through && (f.contains("status") || f.contains("body") || f.contains("code"))) {
      bad(w, "a pass-through fault has no answer of its own");
    }
    added.push_back(std::move(fault));
  }
  std::lock_guard lock(mutex_);
  data_.faults.insert(data_.faults.end(), added.begin(), added.end());
}

std::optional<Fault> ServiceState::take_fault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = data_.faults.begin(); it != data_.faults.end(); ++it) {
    // Faults match the exact path; an empty method matches any method. The first match in
    // insertion order is used.
    if (it->path != path || (!it->method.empty() && it->method != method)) continue;
    // The copy is taken before the count drops, so the returned fault shows its count before this
    // use; the fault is removed once its count reaches 0.
    Fault fault = *it;
    if (--it->times <= 0) data_.faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

void ServiceState::advance_clock(Seconds seconds) {
  std::lock_guard lock(mutex_);
  // Shifts every later Data::now result, and with it token expiry, code expiry and online windows.
  data_.clock_offset += seconds;
}

Seconds ServiceState::now() const {
  std::lock_guard lock(mutex_);
  // Reads the clock under the lock because clock_offset can change concurrently through
  // advance_clock or load.
  return data_.now();
}

void ServiceState::on_notice(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(notice_mutex_);
  // A listener set here replaces any earlier one.
  notice_ = std::move(listener);
}

void ServiceState::notice(const std::string& text) const {
  // The listener is copied under the lock and called after releasing it, so the listener may
  // itself call on_notice without waiting on the same mutex.
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(notice_mutex_);
    listener = notice_;
  }
  if (listener) listener(text);
}

}  // namespace quorvane::testing::standin
