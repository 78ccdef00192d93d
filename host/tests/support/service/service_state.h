#pragma once

// The state of the service stand-in: accounts with their membership, devices and sessions,
// verification codes, web sign-in tokens, traffic, referrals, announcements, and the knobs tests
// turn. One mutex guards all of it; route handlers work on `Data` inside `ServiceState::locked`
// and answer with a `Reply` in the service's envelope.
//
// Times are Unix seconds on the stand-in's own clock (the system clock plus an offset that tests
// move forward), written out as ISO 8601 UTC text.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::testing::standin {

using Json = nlohmann::ordered_json;
using Seconds = std::int64_t;

// One answer: the HTTP status and the whole envelope.
struct Reply {
  int status = 200;
  Json body;
};

// {"success":true,"data":...,"message":"ok"}
Reply ok(Json data, int status = 200);
// {"success":false,"data":null,"error":{"code","message","details"},"message"}; an empty message
// takes the code's usual text.
Reply refusal(int status, std::string_view code, std::string_view message = {},
              Json details = nullptr);
// VALIDATION_ERROR (400) with details {"errors": {field: [text]}}.
Reply validation_error(const Json& field_errors);

struct Membership {
  std::string level_name;
  std::string plan_name;
  std::string node_selection_mode = "free_select";  // or "auto_only"
  Seconds end_date = 0;
  std::int64_t traffic_limit = 0;  // bytes; 0: unlimited
};

struct Device {
  std::int64_t id = 0;    // the service's record id
  std::string device_id;  // the installation's identifier
  std::string device_name;
  std::string device_type;
  std::string os_name;
  std::string os_version;
  std::string xray_uuid;
  std::string last_ip;
  Seconds created_at = 0;
  Seconds last_login_at = 0;   // 0: never
  Seconds last_active_at = 0;  // 0: never; a device seen within `online_window_s` is online
  Json last_heartbeat;         // the body of the last heartbeat, for tests
};

struct Account {
  std::int64_t id = 0;
  std::string email;          // lower case
  std::string password_hash;  // empty: the account signs in only through a provider
  std::string nickname;
  std::string username;
  std::string status = "active";  // "active", "suspended" or "banned"
  bool email_verified = true;
  Seconds created_at = 0;
  std::optional<Membership> membership;
  std::int64_t traffic_used = 0;  // bytes in the current period
  int max_devices = 0;
  std::vector<Device> devices;
  std::string avatar_url;   // where the last upload is served, or a fixture's address
  std::string avatar;       // the uploaded image's bytes
  std::string avatar_type;  // its media type
  int avatar_version = 0;   // counts uploads; older addresses stop answering
  std::string referral_code;
  std::int64_t invited_by = 0;  // the inviter's account id; 0: none
  Seconds invited_at = 0;
  int reward_days = 0;  // invitation reward days earned as the inviter
  int held_days = 0;    // reward days kept until a paid membership ends
  std::vector<Seconds> referral_attempts;
  int failed_logins = 0;
  Seconds locked_until = 0;
};

// A one-use sign-in link: "browser" tokens (made by /auth/web-login-token) open the service's
// website signed in; "desktop" tokens (made by a provider sign-in) become a session through
// /auth/verify-web-login-token.
struct WebToken {
  std::int64_t account_id = 0;
  std::string purpose;
  std::string redirect_path;
  Seconds expires_at = 0;
  bool trial_granted = false;  // the provider sign-in created the account with a trial
  bool new_account = false;
};

// A verification code mailed for an e-mail and purpose ("register", "reset_password").
struct VerificationCode {
  std::string code;
  Seconds sent_at = 0;
  Seconds expires_at = 0;
  int attempts = 0;  // wrong codes tried
  bool used = false;
};

// A browser sign-in started by the desktop: "completed" once the provider's page was passed,
// with the "desktop" web token the desktop exchanges for a session; "failed" when refused there.
struct ProviderSession {
  std::string provider;
  std::string status;
  std::string token;
  Seconds created_at = 0;
};

struct Session {
  std::string id;
  std::int64_t account_id = 0;
  std::int64_t device_id = 0;  // the device's record id
  std::string refresh_token;   // the current one; earlier ones are refused
  Seconds refresh_expires_at = 0;
  std::string client_token;
  bool revoked = false;
  bool device_removed = false;  // revoked because its device was removed
};

// One invitation as its inviter sees it.
struct Invite {
  std::int64_t id = 0;
  std::int64_t inviter_id = 0;
  std::int64_t referee_id = 0;  // 0: a fixture's invitee without an account here
  std::string email;            // the invitee's address
  Seconds at = 0;
  std::string status;  // "rewarded", "pending", "revoked", "expired" ...
  int reward_days = 0;
  bool cap_reached = false;
  bool held = false;
};

// Traffic counted per hour, node and device, from heartbeats and the fixture's history.
struct Usage {
  Seconds hour = 0;
  std::int64_t account_id = 0;
  Json node_id;           // as the client reported it
  std::string device_id;  // the installation's identifier
  std::string device_name;
  std::string device_type;
  std::int64_t upload = 0;
  std::int64_t download = 0;
};

// An announcement; `title` and `content` are a text or texts by language code. `langs` limits
// the languages it is shown in (empty: all).
struct Announcement {
  Json id;
  std::string type = "info";
  Json title;
  Json content;
  std::string link_url;
  bool is_pinned = false;
  int priority = 0;
  Seconds created_at = 0;
  std::vector<std::string> langs;
};

struct ReferralSettings {
  bool enabled = true;
  int referrer_reward_days = 7;
  int referee_reward_days = 7;
  int max_reward_days = 90;
  int signup_window_days = 7;
  int daily_ip_limit = 3;  // rewards per network in a day
  int attempts_per_hour = 10;
};

struct TrialSettings {
  bool enabled = true;
  int days = 3;
  std::int64_t traffic_limit = 5LL << 30;
  std::string level_name = "Trial";
  std::string plan_name = "Free Trial";
  std::string node_selection_mode = "auto_only";
};

struct Settings {
  Seconds access_token_ttl_s = 900;
  Seconds refresh_token_ttl_s = 30 * 86400;
  Seconds web_login_token_ttl_s = 300;
  Seconds online_window_s = 180;
  int max_devices = 3;
  Seconds code_ttl_s = 600;
  Seconds code_resend_s = 60;
  int code_daily_limit = 10;
  int code_max_attempts = 5;
  bool echo_code = false;  // answer the code in `data.code` of /auth/send-code
  int login_max_failures = 5;
  Seconds login_lock_s = 900;
  TrialSettings trial;
  ReferralSettings referral;
  std::string client_config = "client_config.json";  // fixture of /client/config
  std::string oauth_email;  // whom the provider pages sign in; empty: the first account
};

// What the next heartbeats answer beyond the account's own figures; each entry is used once.
struct HeartbeatKnobs {
  std::deque<std::string> force_disconnect;  // reasons
  std::deque<Json> relay_delta;
  int config_updated = 0;
  std::deque<Json> announcement;
};

// A canned answer for the next `times` requests of a path (any method when `method` is empty).
struct Fault {
  std::string method;
  std::string path;  // after /api/v1, without the query
  Reply reply;
  int times = 1;
  int delay_ms = 0;
  bool pass_through = false;  // only the delay: the route then answers as it would
};

struct Data {
  Settings settings;
  std::map<std::int64_t, Account> accounts;
  std::map<std::string, Session> sessions;             // by session id
  std::map<std::string, std::string> refresh_tokens;   // current refresh token -> session id
  std::map<std::string, std::string> rotated_refresh;  // replaced refresh token -> session id
  std::map<std::string, WebToken> web_tokens;
  std::map<std::pair<std::string, std::string>, VerificationCode> codes;  // (e-mail, purpose)
  std::map<std::string, std::vector<Seconds>> code_sends;                 // by e-mail
  std::map<std::string, ProviderSession> provider_sessions;               // by desktop session id
  std::set<std::string> trial_devices;  // installations that had a trial
  int send_code_failures = 0;           // the next mails that fail (knob)
  std::vector<Invite> invites;
  std::int64_t next_invite_id = 1;
  std::set<std::string> referral_devices;  // installations that took part
  std::map<std::string, std::vector<Seconds>> referral_rewards_by_ip;
  std::vector<Usage> usage;
  std::vector<Announcement> announcements;
  HeartbeatKnobs heartbeat;
  std::optional<std::string> config_refusal;  // code /client/config refuses with
  std::vector<Fault> faults;
  std::string jwt_key;  // 32 random bytes per stand-in
  Seconds clock_offset = 0;
  std::int64_t next_account_id = 1001;
  std::int64_t next_device_id = 1;

  Seconds now() const;
  Account* account_by_email(std::string_view email);
  Account* account_by_id(std::int64_t id);
  Device* device_of(Account& account, std::int64_t device_id);
};

// Text helpers shared by the routes.
std::string iso_time(Seconds t);
// "2030-01-01T00:00:00Z", or relative to `now`: "now", "+30d", "-2h", "-5m", "+10s".
std::optional<Seconds> parse_time(const std::string& text, Seconds now);
std::string lower(std::string_view text);
std::string trim(std::string_view text);
// The e-mail syntax the service accepts: no white space, one "@", a dot inside the domain.
bool valid_email(std::string_view trimmed);
// Number of characters (UTF-8 code points).
std::size_t text_length(std::string_view text);
std::string random_token(std::size_t bytes);  // base64url, no padding
std::string random_uuid();

// Password hashes (Argon2id, kept cheap: this is a test service).
std::string hash_password(const std::string& password);
bool verify_password(const std::string& hash, const std::string& password);

// Access tokens: HS256 JWTs carrying `sub` (account id), `sid` (session id), `did` (device
// record id), `typ` "access", `iat` and `exp`.
std::string issue_access_token(const Data& data, const Session& session);
struct AccessClaims {
  std::int64_t account_id = 0;
  std::string session_id;
  Seconds exp = 0;
};
// The claims of a token whose signature checks; nullopt for anything else (expiry unchecked).
std::optional<AccessClaims> read_access_token(const Data& data, const std::string& token);

struct Authenticated {
  Account* account = nullptr;
  Session* session = nullptr;
  Device* device = nullptr;
};
// Checks a request's Authorization header. `device_bound` paths act for the session's device:
// a removed device is refused there with DEVICE_NOT_FOUND (403), elsewhere as a revoked session.
std::variant<Authenticated, Reply> authenticate(Data& data, const std::string& authorization,
                                                bool device_bound);
// An account that may not act: the refusal, else nullopt.
std::optional<Reply> account_refusal(const Account& account);

// The device fields sent with sign-ins.
struct DeviceInfo {
  std::optional<std::string> device_id;
  std::string device_type = "unknown";
  std::string device_name = "Desktop";
};
// Reads `device_id`, `device_type`, `device_name` of a sign-in body; a refusal when mistyped.
std::variant<DeviceInfo, Reply> read_device_info(const Json& body);
// The device a sign-in uses: the account's device with that identifier, else a new one within
// the account's limit (else DEVICE_LIMIT_EXCEEDED with the devices and the limit in `details`).
// Nothing changes when it refuses.
std::variant<Device*, Reply> sign_in_device(Data& data, Account& account, const DeviceInfo& info,
                                            const std::string& ip);
// Checks a code without using it up; a wrong one counts as an attempt.
std::optional<Reply> check_code(Data& data, const std::string& email, const std::string& purpose,
                                const std::string& code);
// The trial a new account gets on this device: granted once per installation while trials are
// on. Grants it (membership and the installation's mark) when it is.
bool grant_trial(Data& data, Account& account, const Device& device);
// A new account with a fresh invitation code.
Account& create_account(Data& data, const std::string& email, const std::string& password_hash);
// Invitation rewards (referral_routes.cpp). `apply_referral` binds `referee` to the owner of
// `code` and rewards both, or refuses with the reason and changes nothing but the attempt count;
// its answer is the apply answer. An account without an app sign-in yet gets a pending reward,
// which `settle_referrals` pays once it signs in on an app.
std::variant<Json, Reply> apply_referral(Data& data, Account& referee, const Device* device,
                                         const std::string& ip, const std::string& code);
void settle_referrals(Data& data, Account& account, const Device& device, const std::string& ip);
// Opens a session for the device: the login data {user, tokens, device}.
Json start_session(Data& data, Account& account, Device& device);
// Revokes every session of a device; `removed`: because the device itself is gone.
void revoke_device_sessions(Data& data, std::int64_t device_id, bool removed);
int device_limit(const Data& data, const Account& account);

bool membership_active(const Data& data, const Account& account);
Json profile_json(const Data& data, const Account& account);
Json membership_status_json(const Data& data, const Account& account);
// A device as the devices page reads it; `current`: the record id of the caller's device.
Json device_json(const Data& data, const Device& device, std::int64_t current);
// A device as the device-limit dialog reads it.
Json limit_device_json(const Data& data, const Device& device);

class ServiceState {
 public:
  ServiceState();

  // Replaces the whole state (settings, accounts, announcements ...) with a document of the
  // state-file form; knobs and faults are cleared. Throws std::invalid_argument naming what does
  // not read; the state is then unchanged.
  void load(const Json& document);
  // The state as a document of the same form, passwords left out ("has_password" instead),
  // with the run-time records (ids, devices, sessions, traffic) filled in.
  Json snapshot() const;
  // Merges settings (the "settings" member of a state document).
  void update_settings(const Json& settings);
  // Replaces the announcements with a list of the state-file form.
  void set_announcements(const Json& announcements);
  // Creates or updates one account by e-mail with the members given (state-file form).
  Json upsert_account(const Json& account);
  // Queues heartbeat answers, sets the configuration refusal (see ServiceStandin).
  void set_knobs(const Json& knobs);
  void add_faults(const Json& faults);
  // Moves the stand-in's clock forward (tokens, codes and memberships expire with it).
  void advance_clock(Seconds seconds);
  Seconds now() const;

  // The canned answer for a request, used up by one call; nullopt when none applies.
  std::optional<Fault> take_fault(const std::string& method, const std::string& path);

  // Runs `f(data)` under the state's lock.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f(data_);
  }

  // Called with texts a real service would mail (verification codes), outside the lock.
  void on_notice(std::function<void(const std::string&)> listener);
  void notice(const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  Data data_;
  mutable std::mutex notice_mutex_;
  std::function<void(const std::string&)> notice_;
};

}  // namespace quorvane::testing::standin
