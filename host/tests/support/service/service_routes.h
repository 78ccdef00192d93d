#pragma once

// The service stand-in's routes for the front end's calls, over the state of service_state.h.
// Every route answers under any API base path prefix ("<prefix>/api/v1/..."): the prefixes are
// bases of one service and share its state.

#include <functional>
#include <optional>
#include <string>

#include "service_standin.h"
#include "service_state.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvane::testing::standin {

// One API request as a handler sees it.
struct Call {
  const httplib::Request& request;
  std::string prefix;  // the API base's path before "/api/v1"
  std::string path;    // after "/api/v1", without the query
  Json body;           // the JSON body; null when the request has none

  // The service's web origin as the client reached it: "https://" + Host + prefix.
  std::string origin() const;
  std::string header(const char* name) const;
  std::string query(const char* key) const;
  bool has_query(const char* key) const;
  std::string ip() const;
  // The route pattern's own groups, from 1 (the prefix is not counted).
  std::string arg(int index) const;
};

// The refusal for a body that is not a JSON object, else nullopt.
std::optional<Reply> need_object(const Call& call);

// Runs `f(data, authenticated)` under the state's lock for the caller's session (any path that
// does not act for one device), or answers the session's refusal.
template <class F>
Reply with_session(ServiceState& state, const Call& call, F&& f) {
  return state.locked([&](Data& data) -> Reply {
    auto auth = authenticate(data, call.header("Authorization"), false);
    if (auto* r = std::get_if<Reply>(&auth)) return *r;
    return f(data, std::get<Authenticated>(auth));
  });
}

using Handler = std::function<Reply(Call&)>;
using PageHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct RouterHooks {
  std::function<void(const httplib::Request&)> record;  // logs a request
  std::function<int()> port;                            // the port the stand-in listens on
  // A test's fixed answer for a front-end path of a prefix (ServiceStandin::set_client_route).
  std::function<std::optional<ClientRoute>(const std::string& prefix, const std::string& path)>
      client_route;
};

class Router {
 public:
  Router(httplib::Server& server, ServiceState& state, RouterHooks hooks);

  // `path` is a regular expression for the part after "/api/v1".
  void get(const std::string& path, Handler handler);
  void post(const std::string& path, Handler handler);
  void put(const std::string& path, Handler handler);
  void del(const std::string& path, Handler handler);
  // A page of the web origin (a full path pattern); requests are recorded.
  void page(const std::string& pattern, PageHandler handler);

  ServiceState& state() const { return state_; }
  const RouterHooks& hooks() const { return hooks_; }

 private:
  void add(const char* method, const std::string& path, Handler handler);

  httplib::Server& server_;
  ServiceState& state_;
  RouterHooks hooks_;
};

// A small HTML page in the service's style.
void send_page(httplib::Response& res, int status, const std::string& title,
               const std::string& text);
std::string html_escape(const std::string& text);

void install_account_routes(Router& router);
void install_client_routes(Router& router);
void install_device_routes(Router& router);
void install_referral_routes(Router& router);
// Test control under "/__standin/" (see service_standin.h); not recorded.
void install_control_routes(httplib::Server& server, ServiceState& state);

// "{{port}}" (with its quotes) in a JSON text becomes `port`.
std::string with_port(std::string text, int port);

}  // namespace quorvane::testing::standin
