// Sign-in, sessions and the account's own records: /auth/*, /user/profile, /membership/status.

#include <httplib.h>

#include "service_routes.h"

namespace quorvane::testing::standin {
namespace {

constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 100;
constexpr std::size_t kMaxRedirectPath = 512;
constexpr char kDefaultRedirect[] = "/dashboard/membership";

// The trimmed e-mail of a body, or an entry in `errors`.
std::string email_field(const Json& body, Json& errors) {
  const Json& v = body.contains("email") ? body.at("email") : Json();
  if (v.is_string() && valid_email(trim(v.get<std::string>()))) {
    return lower(trim(v.get<std::string>()));
  }
  errors["email"] = Json::array({"must be a valid e-mail address"});
  return {};
}

std::string password_field(const Json& body, Json& errors) {
  const Json& v = body.contains("password") ? body.at("password") : Json();
  if (v.is_string()) {
    const std::size_t n = text_length(v.get<std::string>());
    if (n >= kMinPassword && n <= kMaxPassword) return v.get<std::string>();
  }
  errors["password"] = Json::array({"must be 8 to 100 characters"});
  return {};
}

void lang_field(const Json& body, Json& errors) {
  if (!body.contains("lang") || body.at("lang").is_null()) return;
  if (!body.at("lang").is_string() || body.at("lang").get<std::string>().size() > 16) {
    errors["lang"] = Json::array({"must be a language code"});
  }
}

// The account whose password this is; wrong passwords count towards the sign-in lock.
std::variant<Account*, Reply> check_credentials(Data& data, const std::string& email,
                                                const std::string& password) {
  Account* account = data.account_by_email(email);
  if (!account) return refusal(401, "AUTH_INVALID_CREDENTIALS");
  const Seconds now = data.now();
  if (account->locked_until > now) {
    return refusal(429, "AUTH_LOGIN_LOCKED", {},
                   Json{{"retry_after", account->locked_until - now}});
  }
  if (account->password_hash.empty()) return refusal(400, "NO_PASSWORD");
  if (!verify_password(account->password_hash, password)) {
    if (++account->failed_logins >= data.settings.login_max_failures) {
      account->failed_logins = 0;
      account->locked_until = now + data.settings.login_lock_s;
    }
    return refusal(401, "AUTH_INVALID_CREDENTIALS");
  }
  if (auto refused = account_refusal(*account)) return *refused;
  return account;
}

Reply login(ServiceState& state, Call& call) {
  if (auto refused = need_object(call)) return *refused;
  Json errors = Json::object();
  const std::string email = email_field(call.body, errors);
  const std::string password = password_field(call.body, errors);
  lang_field(call.body, errors);
  auto info = read_device_info(call.body);
  if (auto* r = std::get_if<Reply>(&info)) return *r;
  if (!errors.empty()) return validation_error(errors);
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
  const Json& token = call.body.contains("refresh_token") ? call.body.at("refresh_token") : Json();
  if (!token.is_string() || token.get<std::string>().empty()) {
    return validation_error(Json{{"refresh_token", Json::array({"is required"})}});
  }
  return state.locked([&](Data& data) -> Reply {
    const std::string presented = token.get<std::string>();
    if (data.rotated_refresh.count(presented)) {
      return refusal(401, "INVALID_TOKEN", "Refresh token already used");
    }
    auto current = data.refresh_tokens.find(presented);
    if (current == data.refresh_tokens.end()) return refusal(401, "INVALID_TOKEN");
    Session& session = data.sessions.at(current->second);
    if (session.revoked) return refusal(401, "SESSION_REVOKED");
    if (session.refresh_expires_at <= data.now()) return refusal(401, "SESSION_EXPIRED");
    Account* account = data.account_by_id(session.account_id);
    if (!account) return refusal(401, "INVALID_TOKEN");
    if (auto refused = account_refusal(*account)) return *refused;
    data.refresh_tokens.erase(current);
    data.rotated_refresh[presented] = session.id;
    session.refresh_token = random_token(32);
    session.refresh_expires_at = data.now() + data.settings.refresh_token_ttl_s;
    data.refresh_tokens[session.refresh_token] = session.id;
    return ok(Json{{"tokens",
                    {{"access_token", issue_access_token(data, session)},
                     {"refresh_token", session.refresh_token},
                     {"client_token", session.client_token},
                     {"token_type", "Bearer"},
                     {"expires_in", data.settings.access_token_ttl_s}}}});
  });
}

Reply logout(ServiceState& state, Call& call) {
  return state.locked([&](Data& data) -> Reply {
    auto auth = authenticate(data, call.header("Authorization"), false);
    if (auto* r = std::get_if<Reply>(&auth)) return *r;
    Session& session = *std::get<Authenticated>(auth).session;
    session.revoked = true;
    return ok(Json::object());
  });
}

Reply web_login_token(ServiceState& state, Call& call) {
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
    if (!usable) {
      return validation_error(Json{{"redirect_path", Json::array({"must be a path of the site"})}});
    }
    redirect = v.get<std::string>();
  }
  return state.locked([&](Data& data) -> Reply {
    auto auth = authenticate(data, call.header("Authorization"), false);
    if (auto* r = std::get_if<Reply>(&auth)) return *r;
    WebToken token;
    token.account_id = std::get<Authenticated>(auth).account->id;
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
  const bool used = state.locked([&](Data& data) {
    auto it = data.web_tokens.find(text);
    if (it == data.web_tokens.end() || it->second.purpose != "browser" ||
        it->second.expires_at <= data.now()) {
      return false;
    }
    Account* account = data.account_by_id(it->second.account_id);
    if (!account) return false;
    email = account->email;
    redirect = it->second.redirect_path;
    data.web_tokens.erase(it);
    return true;
  });
  if (!used) return send_page(res, 400, "Link expired", "This sign-in link is no longer valid.");
  send_page(res, 200, "Signed in", "Signed in as " + email + ". Continuing to " + redirect + ".");
}

Reply profile(ServiceState& state, Call& call) {
  return state.locked([&](Data& data) -> Reply {
    auto auth = authenticate(data, call.header("Authorization"), false);
    if (auto* r = std::get_if<Reply>(&auth)) return *r;
    return ok(profile_json(data, *std::get<Authenticated>(auth).account));
  });
}

Reply membership_status(ServiceState& state, Call& call) {
  return state.locked([&](Data& data) -> Reply {
    auto auth = authenticate(data, call.header("Authorization"), false);
    if (auto* r = std::get_if<Reply>(&auth)) return *r;
    return ok(membership_status_json(data, *std::get<Authenticated>(auth).account));
  });
}

}  // namespace

void install_account_routes(Router& router) {
  ServiceState& state = router.state();
  router.post("/auth/login", [&state](Call& call) { return login(state, call); });
  router.post("/auth/refresh", [&state](Call& call) { return refresh(state, call); });
  router.post("/auth/logout", [&state](Call& call) { return logout(state, call); });
  router.post("/auth/web-login-token",
              [&state](Call& call) { return web_login_token(state, call); });
  router.page(R"((.*)/auth/web-login)",
              [&state](const httplib::Request& req, httplib::Response& res) {
                web_login_page(state, req, res);
              });
  router.get("/user/profile", [&state](Call& call) { return profile(state, call); });
  router.get("/membership/status", [&state](Call& call) { return membership_status(state, call); });
}

}  // namespace quorvane::testing::standin
