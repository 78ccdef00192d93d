// Sign-in, sign-up, sessions and the account's own records: /auth/*, the provider sign-in pages,
// /user/profile, /membership/status.

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "service_routes.h"

namespace quorvane::testing::standin {
namespace {

// Bounds on the password, counted with text_length rather than bytes; password_field checks them
// inclusively, so 8 and 100 both pass and its error message quotes the same range.
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 100;
// Longest redirect_path that web_login_token accepts, in bytes; 512 passes and 513 is refused.
constexpr std::size_t kMaxRedirectPath = 512;
// Where a browser sign-in link continues when the request names no redirect_path, or has no body
// at all.
constexpr char kDefaultRedirect[] = "/dashboard/membership";
// Upper bound for desktop and provider session ids in valid_session_id; the lower bound of 8 is
// written inline there.
constexpr std::size_t kMaxSessionId = 128;
// 2 * 1024 * 1024 = 2,097,152 bytes; an avatar of exactly that size is accepted and one byte more
// gets 413.
constexpr std::size_t kMaxAvatar = 2 * 1024 * 1024;
// Window for the daily code limit in send_code: a send counts while it is less than 86400 seconds
// old, so the limit slides rather than resetting at midnight.
constexpr Seconds kDay = 86400;

// The trimmed e-mail of a body, or an entry in `errors`.
std::string email_field(const Json& body, Json& errors) {
  // A missing member is read as null, which fails is_string, so absence and ill-typed values give
  // the same error entry.
  const Json& v = body.contains("email") ? body.at("email") : Json();
  if (v.is_string() && valid_email(trim(v.get<std::string>()))) {
    return lower(trim(v.get<std::string>()));
  }
  // The empty return is only meaningful to callers that check `errors` before using it.
  errors["email"] = Json::array({"must be a valid e-mail address"});
  return {};
}

std::string password_field(const Json& body, Json& errors) {
  // Unlike the e-mail, the password is neither trimmed nor case-folded; it is returned exactly as
  // sent.
  const Json& v = body.contains("password") ? body.at("password") : Json();
  if (v.is_string()) {
    const std::size_t n = text_length(v.get<std::string>());
    if (n >= kMinPassword && n <= kMaxPassword) return v.get<std::string>();
  }
  errors["password"] = Json::array({"must be 8 to 100 characters"});
  return {};
}

// Only validates: an absent or null lang is fine, a non-string or one over 16 bytes adds an error,
// and the value itself is never returned or stored.
void lang_field(const Json& body, Json& errors) {
  if (!body.contains("lang") || body.at("lang").is_null()) return;
  if (!body.at("lang").is_string() || body.at("lang").get<std::string>().size() > 16) {
    errors["lang"] = Json::array({"must be a language code"});
  }
}

// The account whose password this is; wrong passwords count towards the sign-in lock.
std::variant<Account*, Reply> check_credentials(Data& data, const std::string& email,
                                                const std::string& password) {
  // Checks run in a fixed order: unknown address, active lock, password-less account, wrong
  // password, then account_refusal; a locked account is refused with 429 even when the password is
  // right.
  Account* account = data.account_by_email(email);
  if (!account) return refusal(401, "AUTH_INVALID_CREDENTIALS");
  const Seconds now = data.now();
  if (account->locked_until > now) {
    // retry_after is the seconds left on the lock, e.g. locked_until 1300 at now 1240 gives 60.
    return refusal(429, "AUTH_LOGIN_LOCKED", {},
                   Json{{"retry_after", account->locked_until - now}});
  }
  // Accounts made by provider sign-in have an empty hash (create_account is called with ""), so
  // they cannot use password sign-in.
  if (account->password_hash.empty()) return refusal(400, "NO_PASSWORD");
  if (!verify_password(account->password_hash, password)) {
    // With login_max_failures 5, the fifth wrong password resets the counter to 0 and locks until
    // now + login_lock_s; the counter is never reset on success here.
    if (++account->failed_logins >= data.settings.login_max_failures) {
      account->failed_logins = 0;
      account->locked_until = now + data.settings.login_lock_s;
    }
    return refusal(401, "AUTH_INVALID_CREDENTIALS");
  }
  // Reached only with a correct password, so account refusals are not revealed to someone guessing
  // passwords.
  if (auto refused = account_refusal(*account)) return *refused;
  return account;
}

Reply login(ServiceState& state, Call& call) {
  // All field errors are gathered into one validation error, but a device-info problem returns
  // first, before them.
  if (auto refused = need_object(call)) return *refused;
  Json errors = Json::object();
  const std::string email = email_field(call.body, errors);
  const std::string password = password_field(call.body, errors);
  lang_field(call.body, errors);
  auto info = read_device_info(call.body);
  if (auto* r = std::get_if<Reply>(&info)) return *r;
  if (!errors.empty()) return validation_error(errors);
  // Credential check, device sign-in and session start all run under one state lock, so a
  // failed-login count and the lock it triggers are updated atomically.
  return state.locked([&](Data& data) -> Reply {
    auto checked = check_credentials(data, email, password);
    if (auto* r = std::get_if<Reply>(&checked)) return *r;
    Account& account = *std::get<Account*>(checked);
    auto device = sign_in_device(data, account, std::get<DeviceInfo>(info), call.ip());
    if (auto* r = std::get_if<Reply>(&device)) return *r;
    return ok(start_session(data, account, *std::get<Device*>(device)));
  });
}

Reply refresh(ServiceState& state, Call& call) {
  if (auto refused = need_object(call)) return *refused;
  // A missing member becomes null and fails the string check below, like an empty string.
  const Json& token = call.body.contains("refresh_token") ? call.body.at("refresh_token") : Json();
  if (!token.is_string() || token.get<std::string>().empty()) {
    return validation_error(Json{{"refresh_token", Json::array({"is required"})}});
  }
  return state.locked([&](Data& data) -> Reply {
    const std::string presented = token.get<std::string>();
    // A token already rotated away is recognised separately, so replaying an old refresh token
    // gets "already used" rather than a generic invalid token.
    if (data.rotated_refresh.count(presented)) {
      return refusal(401, "INVALID_TOKEN", "Refresh token already used");
    }
    auto current = data.refresh_tokens.find(presented);
    if (current == data.refresh_tokens.end()) return refusal(401, "INVALID_TOKEN");
    // at() is used because every entry in refresh_tokens is expected to name an existing session.
    Session& session = data.sessions.at(current->second);
    if (session.revoked) return refusal(401, "SESSION_REVOKED");
    if (session.refresh_expires_at <= data.now()) return refusal(401, "SESSION_EXPIRED");
    Account* account = data.account_by_id(session.account_id);
    if (!account) return refusal(401, "INVALID_TOKEN");
    if (auto refused = account_refusal(*account)) return *refused;
    // Rotation happens only after every check passes, so a refused refresh leaves the presented
    // token valid; on success the old token is moved to rotated_refresh and a fresh 32-byte random
    // token with a new expiry replaces it.
    data.refresh_tokens.erase(current);
    data.rotated_refresh[presented] = session.id;
    session.refresh_token = random_token(32);
    session.refresh_expires_at = data.now() + data.settings.refresh_token_ttl_s;
    data.refresh_tokens[session.refresh_token] = session.id;
    // The client_token is returned unchanged; only the access and refresh tokens are new.
    return ok(Json{{"tokens",
                    {{"access_token", issue_access_token(data, session)},
                     {"refresh_token", session.refresh_token},
                     {"client_token", session.client_token},
                     {"token_type", "Bearer"},
                     {"expires_in", data.settings.access_token_ttl_s}}}});
  });
}

Reply logout(ServiceState& state, Call& call) {
  return with_session(state, call, [&](Data& data, const Authenticated& auth) -> Reply {
    Session& session = *auth.session;
    // Logout only marks the session revoked; refresh then answers SESSION_REVOKED for its refresh
    // token.
    session.revoked = true;
    return ok(Json::object());
  });
}

Reply web_login_token(ServiceState& state, Call& call) {
  // An absent body is allowed and keeps the default redirect; any body that is present must be an
  // object.
  if (!call.body.is_null()) {
    if (auto refused = need_object(call)) return *refused;
  }
  std::string redirect = kDefaultRedirect;
  if (call.body.is_object() && call.body.contains("redirect_path")) {
    const Json& v = call.body.at("redirect_path");
    // Only a path of the service's own website: no scheme, no other host.
    const bool usable = v.is_string() && v.get<std::string>().size() <= kMaxRedirectPath &&
                        v.get<std::string>().rfind('/', 0) == 0 &&
                        v.get<std::string>().rfind("//", 0) != 0 &&
                        v.get<std::string>().find('\\') == std::string::npos;
    // Accepted: "/account/devices". Refused: "dashboard" (no leading slash), "//host/x" (second
    // slash would name another host), "/a\\b", or a non-string.
    if (!usable) {
      return validation_error(Json{{"redirect_path", Json::array({"must be a path of the site"})}});
    }
    redirect = v.get<std::string>();
  }
  return with_session(state, call, [&](Data& data, const Authenticated& auth) -> Reply {
    // The token is tagged "browser" so only web_login_page accepts it; verify_web_login_token
    // takes "desktop" tokens only.
    WebToken token;
    token.account_id = auth.account->id;
    token.purpose = "browser";
    token.redirect_path = redirect;
    token.expires_at = data.now() + data.settings.web_login_token_ttl_s;
    const std::string text = random_token(24);
    data.web_tokens[text] = token;
    return ok(Json{{"url", call.origin() + "/auth/web-login?token=" + text},
                   {"expires_at", iso_time(token.expires_at)}});
  });
}

// The website's landing for a web sign-in link: signs the browser in once.
void web_login_page(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  const std::string text = req.get_param_value("token");
  std::string email;
  std::string redirect;
  // The lookup, checks and erase happen under one lock, so a link works once: a second visit finds
  // no token and gets the 400 page.
  const bool used = state.locked([&](Data& data) {
    auto it = data.web_tokens.find(text);
    if (it == data.web_tokens.end() || it->second.purpose != "browser" ||
        it->second.expires_at <= data.now()) {
      return false;
    }
    Account* account = data.account_by_id(it->second.account_id);
    // A token whose account has gone is refused but not erased.
    if (!account) return false;
    email = account->email;
    redirect = it->second.redirect_path;
    data.web_tokens.erase(it);
    return true;
  });
  if (!used) return send_page(res, 400, "Link expired", "This sign-in link is no longer valid.");
  send_page(res, 200, "Signed in", "Signed in as " + email + ". Continuing to " + redirect + ".");
}

bool all_digits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The service's records carry numeric ids and a typed service takes them only as numbers: the
// text of an id is refused like any other ill-typed member.
std::optional<std::int64_t> record_id(const Json& v) {
  // Only a positive JSON integer is an id: 5 passes, while "5", 0, -3 and 5.0 are refused.
  if (v.is_number_integer() && v.get<std::int64_t>() > 0) return v.get<std::int64_t>();
  return std::nullopt;
}

Reply send_code(ServiceState& state, Call& call) {
  if (auto refused = need_object(call)) return *refused;
  Json errors = Json::object();
  const std::string email = email_field(call.body, errors);
  const Json& purpose = call.body.contains("purpose") ? call.body.at("purpose") : Json();
  // Short-circuits, so get<std::string>() runs only on a string value.
  if (!purpose.is_string() || (purpose.get<std::string>() != "register" &&
                               purpose.get<std::string>() != "reset_password")) {
    errors["purpose"] = Json::array({"must be \"register\" or \"reset_password\""});
  }
  if (!errors.empty()) return validation_error(errors);
  std::string mailed;
  Reply reply = state.locked([&](Data& data) -> Reply {
    // Safe to read as a string here because an invalid purpose returned a validation error above.
    const std::string what = purpose.get<std::string>();
    const bool exists = data.account_by_email(email) != nullptr;
    // Register needs a new address and reset needs an existing one; both are checked before any
    // rate limit.
    if (what == "register" && exists) return refusal(409, "USER_EMAIL_EXISTS");
    if (what == "reset_password" && !exists) return refusal(404, "USER_NOT_FOUND");
    const Seconds now = data.now();
    std::vector<Seconds>& sends = data.code_sends[email];
    // With code_resend_s 60 and the last send at 1000, a request at 1030 is refused with
    // retry_after 60 - 30 = 30.
    if (!sends.empty() && now - sends.back() < data.settings.code_resend_s) {
      return refusal(429, "AUTH_CODE_RATE_LIMIT", {},
                     Json{{"retry_after", data.settings.code_resend_s - (now - sends.back())}});
    }
    // Counts sends younger than kDay; the list is never pruned, so old sends stay but no longer
    // count.
    const auto last_day =
        std::count_if(sends.begin(), sends.end(), [&](Seconds t) { return t > now - kDay; });
    if (last_day >= data.settings.code_daily_limit) return refusal(429, "DAILY_LIMIT_EXCEEDED");
    // Each pending injected failure is used up by one request, returns 503 and records no send, so
    // the next request is not held back by the resend wait.
    if (data.send_code_failures > 0) {
      --data.send_code_failures;
      return refusal(503, "EMAIL_SEND_FAILED", "Failed to send the verification code");
    }
    VerificationCode code;
    char digits[7];
    // randombytes_uniform gives 0 to 999999 and "%06u" zero-pads it, so 4217 becomes "004217"; the
    // buffer holds six digits and the terminator.
    std::snprintf(digits, sizeof digits, "%06u", randombytes_uniform(1000000));
    code.code = digits;
    code.sent_at = now;
    code.expires_at = now + data.settings.code_ttl_s;
    // Codes are keyed by address and purpose, so a new send replaces any earlier code for the same
    // pair, while a register code and a reset code can coexist.
    data.codes[{email, what}] = code;
    sends.push_back(now);
    mailed = "verification code for " + email + " (" + what + "): " + code.code;
    Json answer{{"expires_in", data.settings.code_ttl_s},
                {"resend_after", data.settings.code_resend_s}};
    // With echo_code set the code also appears in the reply, so a test can read it without the
    // notice.
    if (data.settings.echo_code) answer["code"] = code.code;
    return ok(answer);
  });
  // The notice is raised after the lock is released, and only when a code was actually created.
  if (!mailed.empty()) state.notice(mailed);
  return reply;
}

Reply register_account(ServiceState& state, Call& call) {
  if (auto refused = need_object(call)) return *refused;
  const Json& b = call.body;
  Json errors = Json::object();
  const std::string email = email_field(b, errors);
  const std::string password = password_field(b, errors);
  lang_field(b, errors);
  const Json& code = b.contains("code") ? b.at("code") : Json();
  // Exactly six ASCII digits: "004217" passes, "4217" and "00421a" do not.
  if (!code.is_string() || code.get_ref<const std::string&>().size() != 6 ||
      !all_digits(code.get_ref<const std::string&>())) {
    errors["code"] = Json::array({"must be six digits"});
  }
  std::string referral;
  // A null referral_code counts as absent; a blank one or one over 20 bytes is an error.
  if (b.contains("referral_code") && !b.at("referral_code").is_null()) {
    const Json& r = b.at("referral_code");
    if (!r.is_string() || trim(r.get<std::string>()).empty() || r.get<std::string>().size() > 20) {
      errors["referral_code"] = Json::array({"must be an invitation code"});
    } else {
      referral = trim(r.get<std::string>());
    }
  }
  auto info = read_device_info(b);
  if (auto* r = std::get_if<Reply>(&info)) return *r;
  if (!errors.empty()) return validation_error(errors);
  return state.locked([&](Data& data) -> Reply {
    // The code proves the address first; it may have been registered since it was sent.
    if (auto refused = check_code(data, email, "register", code.get<std::string>())) {
      return *refused;
    }
    // Checked after the code, since an address can be registered between sending and using its
    // code.
    if (data.account_by_email(email)) return refusal(409, "USER_EMAIL_EXISTS");
    // The invitation must match some account's referral_code ignoring case; the comparison
    // lower-cases both sides for every account.
    if (!referral.empty() &&
        std::none_of(data.accounts.begin(), data.accounts.end(), [&](const auto& entry) {
          return lower(entry.second.referral_code) == lower(referral);
        })) {
      return refusal(400, "REFERRAL_INVALID");
    }
    // The code is marked used only after every refusal above has passed.
    data.codes[{email, "register"}].used = true;
    Account& account = create_account(data, email, hash_password(password));
    Device& device =
        *std::get<Device*>(sign_in_device(data, account, std::get<DeviceInfo>(info), call.ip()));
    // The trial grant result is reported back as trial_granted in the 201 reply.
    const bool trial = grant_trial(data, account, device);
    // An invitation the rules refuse leaves the new account unbound; the sign-up goes on.
    if (!referral.empty()) (void)apply_referral(data, account, &device, call.ip(), referral);
    Json login = start_session(data, account, device);
    login["trial_granted"] = trial;
    return ok(login, 201);
  });
}

Reply remove_device(ServiceState& state, Call& call) {
  if (auto refused = need_object(call)) return *refused;
  Json errors = Json::object();
  const std::string email = email_field(call.body, errors);
  const std::string password = password_field(call.body, errors);
  // A missing device_id becomes null, which record_id refuses like any non-positive or non-integer
  // value.
  const auto id = record_id(call.body.contains("device_id") ? call.body.at("device_id") : Json());
  if (!id) errors["device_id"] = Json::array({"must be a device record id"});
  if (!errors.empty()) return validation_error(errors);
  // Device removal is authorised by e-mail and password rather than a session, and wrong passwords
  // here count towards the same sign-in lock as login.
  return state.locked([&](Data& data) -> Reply {
    auto checked = check_credentials(data, email, password);
    if (auto* r = std::get_if<Reply>(&checked)) return *r;
    Account& account = *std::get<Account*>(checked);
    // Checked before erasing so that an id belonging to another account, or none, gives 404 and
    // changes nothing.
    if (!data.device_of(account, *id)) return refusal(404, "DEVICE_NOT_FOUND");
    std::erase_if(account.devices, [&](const Device& d) { return d.id == *id; });
    revoke_device_sessions(data, *id, true);
    return ok(Json{{"device_id", *id}});
  });
}

// 8 to 128 characters of ASCII letters, digits or '-'; anything else is refused before the state
// is touched.
bool valid_session_id(const std::string& id) {
  return id.size() >= 8 && id.size() <= kMaxSessionId &&
         std::all_of(id.begin(), id.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// The provider's sign-in as the service's website runs it: it signs the browser in as the
// account of `email` (the query member, else the "oauth_email" setting, else the first account;
// an unknown address gets a new account without a password) and completes the desktop session.
// `result=denied` stands for a user who refused at the provider.
void provider_page(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  // Group 2 of the page pattern "(.*)/api/v1/auth/([a-z]+)"; group 1 is an arbitrary path prefix.
  const std::string provider = req.matches[2];
  if (provider != "google" && provider != "apple") {
    return send_page(res, 404, "Not found", "No such sign-in provider.");
  }
  const std::string id = req.get_param_value("desktop_session_id");
  if (!valid_session_id(id)) {
    return send_page(res, 400, "Sign-in failed", "The sign-in request is incomplete.");
  }
  const std::string label = provider == "google" ? "Google" : "Apple";
  const bool denied = req.get_param_value("result") == "denied";
  // An empty email is allowed here and filled in from the fallbacks inside the lock.
  std::string email = lower(trim(req.get_param_value("email")));
  if (!email.empty() && !valid_email(email)) {
    return send_page(res, 400, "Sign-in failed", "The provider gave no usable e-mail address.");
  }
  state.locked([&](Data& data) {
    // operator[] creates the session record when the desktop's id is first seen, which is what
    // later lets provider_poll stop answering "pending".
    ProviderSession& session = data.provider_sessions[id];
    // A completed session is left untouched: no new token or account, and the page shows the email
    // of the account its existing token names.
    if (session.status == "completed") {  // a reload of the page
      auto token = data.web_tokens.find(session.token);
      const Account* account =
          token == data.web_tokens.end() ? nullptr : data.account_by_id(token->second.account_id);
      if (account) email = account->email;
      return;
    }
    session.provider = provider;
    session.created_at = data.now();
    if (denied) {
      // A failed session is not final: a later visit without result=denied finds a status other
      // than "completed" and proceeds.
      session.status = "failed";
      return;
    }
    if (email.empty()) email = data.settings.oauth_email;
    // Falls back to the first account in data.accounts' own iteration order.
    if (email.empty() && !data.accounts.empty()) email = data.accounts.begin()->second.email;
    WebToken token;
    Account* account = data.account_by_email(email);
    if (!account) {
      account = &create_account(data, email, "");
      // new_account is carried on the token so that verify_web_login_token grants a trial only for
      // accounts created this way.
      token.new_account = true;
    }
    // Taken from the account so the page shows the stored address even when the lookup matched.
    email = account->email;
    token.account_id = account->id;
    token.purpose = "desktop";
    token.expires_at = data.now() + data.settings.web_login_token_ttl_s;
    session.token = random_token(24);
    session.status = "completed";
    data.web_tokens[session.token] = token;
  });
  if (denied) return send_page(res, 200, label + " sign-in cancelled", "You can close this page.");
  send_page(res, 200, "Signed in with " + label,
            "Signed in as " + email + ". You can return to Quorvane.");
}

Reply provider_poll(ServiceState& state, Call& call) {
  const std::string id = call.query("session_id");
  if (!valid_session_id(id)) {
    return validation_error(Json{{"session_id", Json::array({"must be a session id"})}});
  }
  return state.locked([&](Data& data) -> Reply {
    auto it = data.provider_sessions.find(id);
    // The desktop polls before the browser has reached the provider.
    if (it == data.provider_sessions.end()) return ok(Json{{"status", "pending"}});
    const ProviderSession& session = it->second;
    if (session.status != "completed") return ok(Json{{"status", session.status}});
    auto token = data.web_tokens.find(session.token);
    // After verify_web_login_token erases the token the session still reads completed, so the
    // missing token is reported as "consumed".
    if (token == data.web_tokens.end()) return ok(Json{{"status", "consumed"}});
    if (token->second.expires_at <= data.now()) return ok(Json{{"status", "expired"}});
    // Only here is the token handed out; the desktop then exchanges it at verify-web-login-token.
    return ok(Json{{"status", "completed"}, {"token", session.token}});
  });
}

Reply verify_web_login_token(ServiceState& state, Call& call) {
  if (auto refused = need_object(call)) return *refused;
  Json errors = Json::object();
  const Json& token = call.body.contains("token") ? call.body.at("token") : Json();
  if (!token.is_string() || token.get<std::string>().empty()) {
    errors["token"] = Json::array({"is required"});
  }
  lang_field(call.body, errors);
  auto info = read_device_info(call.body);
  if (auto* r = std::get_if<Reply>(&info)) return *r;
  if (!errors.empty()) return validation_error(errors);
  return state.locked([&](Data& data) -> Reply {
    auto it = data.web_tokens.find(token.get<std::string>());
    // Only "desktop" tokens from provider_page are accepted; "browser" tokens from web_login_token
    // are refused.
    if (it == data.web_tokens.end() || it->second.purpose != "desktop" ||
        it->second.expires_at <= data.now()) {
      return refusal(401, "INVALID_TOKEN");
    }
    Account* account = data.account_by_id(it->second.account_id);
    if (!account) return refusal(401, "INVALID_TOKEN");
    if (auto refused = account_refusal(*account)) return *refused;
    // The token is erased only after the device sign-in succeeds, so a refusal at this point
    // leaves it usable for another attempt.
    auto device = sign_in_device(data, *account, std::get<DeviceInfo>(info), call.ip());
    if (auto* r = std::get_if<Reply>(&device)) return *r;
    const bool new_account = it->second.new_account;
    data.web_tokens.erase(it);
    Device& d = *std::get<Device*>(device);
    // A trial is attempted only for an account the provider sign-in created, and trial_granted
    // appears in the reply only in that case.
    const bool trial = new_account && grant_trial(data, *account, d);
    Json login = start_session(data, *account, d);
    if (new_account) login["trial_granted"] = trial;
    return ok(login);
  });
}

// A fixed page with no state; it does not read the request.
void forgot_password_page(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Reset your password · Quorvane</title></head><body><h1>Reset your password</h1>"
      "<form method=\"post\"><label>Email <input type=\"email\" name=\"email\" required></label>"
      "<button type=\"submit\">Send reset code</button></form></body></html>",
      "text/html; charset=utf-8");
}

// The image type of a file by its first bytes: "image/jpeg", "image/png", "image/webp" or "".
std::string image_type(const std::string& bytes) {
  // Bounds are checked before compare, so a file shorter than the signature is simply no match.
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.compare(at, magic.size(), magic) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  // Both checks are needed: the first four bytes and the four at offset 8, with the size between
  // ignored.
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  return "";
}

std::string extension_of(const std::string& type) {
  // Any type other than JPEG or PNG maps to "webp"; callers pass only a type image_type
  // recognised.
  return type == "image/jpeg" ? "jpg" : type == "image/png" ? "png" : "webp";
}

// The avatar upload: one image of at most 2 MiB whose bytes are what its part claims.
Reply upload_avatar(ServiceState& state, Call& call) {
  return with_session(state, call, [&](Data& data, const Authenticated& auth) -> Reply {
    const httplib::Request& req = call.request;
    // Checked in order: presence, emptiness, size (413), then type (415).
    if (!req.is_multipart_form_data() || !req.has_file("avatar")) {
      return validation_error(Json{{"avatar", Json::array({"is required"})}});
    }
    const httplib::MultipartFormData file = req.get_file_value("avatar");
    if (file.content.empty()) {
      return validation_error(Json{{"avatar", Json::array({"is empty"})}});
    }
    if (file.content.size() > kMaxAvatar) {
      return refusal(413, "FILE_TOO_LARGE", "Image size cannot exceed 2MB");
    }
    const std::string type = image_type(file.content);
    // The bytes must be a known image and the part's declared content type, trimmed and
    // lower-cased, must name the same type, so PNG bytes sent as "image/jpeg" are refused.
    if (type.empty() || lower(trim(file.content_type)) != type) {
      return refusal(415, "INVALID_FILE_TYPE", "Only jpg/png/webp formats are supported");
    }
    Account& account = *auth.account;
    account.avatar = file.content;
    account.avatar_type = type;
    // Each upload bumps the version, so the URL changes and avatar_file serves only the newest
    // version.
    ++account.avatar_version;
    // The stand-in serves the image itself, on the origin the client used.
    const std::string host =
        "https://" + (call.header("Host").empty() ? std::string("127.0.0.1") : call.header("Host"));
    account.avatar_url = host + "/avatars/" + std::to_string(account.id) + "-" +
                         std::to_string(account.avatar_version) + "." + extension_of(type);
    return ok(Json{{"avatar_url", account.avatar_url}, {"user", profile_json(data, account)}});
  });
}

void avatar_file(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  // The route pattern limits these to 12 and 9 digits, so stoll and stoi cannot overflow.
  const std::int64_t id = std::stoll(req.matches[1].str());
  const int version = std::stoi(req.matches[2].str());
  const bool found = state.locked([&](Data& data) {
    const Account* account = data.account_by_id(id);
    // A stale version, an account with no avatar, or an extension that does not match the stored
    // type all give 404.
    if (!account || account->avatar_version != version || account->avatar.empty() ||
        extension_of(account->avatar_type) != req.matches[3].str()) {
      return false;
    }
    // The body is set while the lock is held, from the account record.
    res.set_content(account->avatar, account->avatar_type.c_str());
    return true;
  });
  // A miss leaves the body empty; only the status tells it apart.
  res.status = found ? 200 : 404;
}

Reply profile(ServiceState& state, Call& call) {
  return with_session(state, call, [&](Data& data, const Authenticated& auth) -> Reply {
    return ok(profile_json(data, *auth.account));
  });
}

Reply membership_status(ServiceState& state, Call& call) {
  return with_session(state, call, [&](Data& data, const Authenticated& auth) -> Reply {
    return ok(membership_status_json(data, *auth.account));
  });
}

}  // namespace

void install_account_routes(Router& router) {
  ServiceState& state = router.state();
  // Each handler captures the router's state by reference, so that state must outlive the
  // registered routes.
  router.post("/auth/login", [&state](Call& call) { return login(state, call); });
  router.post("/auth/refresh", [&state](Call& call) { return refresh(state, call); });
  router.post("/auth/logout", [&state](Call& call) { return logout(state, call); });
  router.post("/auth/web-login-token",
              [&state](Call& call) { return web_login_token(state, call); });
  // Page patterns start with "(.*)" so the same page answers under any path prefix in front of it.
  router.page(R"((.*)/auth/web-login)",
              [&state](const httplib::Request& req, httplib::Response& res) {
                web_login_page(state, req, res);
              });
  router.post("/auth/send-code", [&state](Call& call) { return send_code(state, call); });
  router.post("/auth/register", [&state](Call& call) { return register_account(state, call); });
  router.post("/auth/remove-device", [&state](Call& call) { return remove_device(state, call); });
  router.get("/auth/oauth-poll", [&state](Call& call) { return provider_poll(state, call); });
  router.post("/auth/verify-web-login-token",
              [&state](Call& call) { return verify_web_login_token(state, call); });
  router.page(R"((.*)/api/v1/auth/([a-z]+))",
              [&state](const httplib::Request& req, httplib::Response& res) {
                provider_page(state, req, res);
              });
  router.page(R"((.*)/auth/forgot-password)", forgot_password_page);
  router.get("/user/profile", [&state](Call& call) { return profile(state, call); });
  router.post("/user/avatar", [&state](Call& call) { return upload_avatar(state, call); });
  // The digit limits keep the captured numbers within the stoll and stoi ranges avatar_file parses
  // them into.
  router.page(R"(/avatars/([0-9]{1,12})-([0-9]{1,9})\.(jpg|png|webp))",
              [&state](const httplib::Request& req, httplib::Response& res) {
                avatar_file(state, req, res);
              });
  router.get("/membership/status", [&state](Call& call) { return membership_status(state, call); });
}

}  // namespace quorvane::testing::standin
