// Test control of the stand-in under "/__standin/" (documented in service_standin.h).

#include <httplib.h>

#include <stdexcept>

#include "service_routes.h"

namespace quorvane::testing::standin {
namespace {

using Action = std::function<Json(const Json& body)>;

// Writes the reply as compact JSON. With the replace error handler, invalid UTF-8 in a string is
// substituted rather than making dump throw, so a bad string in state cannot abort the answer.
void answer(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body.dump(-1, ' ', false, Json::error_handler_t::replace),
                  "application/json");
}

// Runs `action` on the request's JSON body; a body or document that does not read is refused
// with its reason and changes nothing.
httplib::Server::Handler control(Action action) {
  return [action = std::move(action)](const httplib::Request& req, httplib::Response& res) {
    // An empty body reads as an empty object, so bodiless GET and DELETE routes still reach their
    // action. Parsing with exceptions off gives a discarded value instead of throwing.
    const auto body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return answer(res, refusal(400, "VALIDATION_ERROR", "Not JSON"));
    try {
      answer(res, ok(action(body)));
    } catch (const std::exception& e) {
      answer(res, refusal(400, "VALIDATION_ERROR", e.what()));
    }
  };
}

}  // namespace

void install_control_routes(httplib::Server& server, ServiceState& state) {
  server.Get("/__standin/state", control([&state](const Json&) { return state.snapshot(); }));
  // Loads the body as the whole state, then answers with the resulting snapshot so the test sees
  // what was kept.
  server.Put("/__standin/state", control([&state](const Json& body) {
               state.load(body);
               return state.snapshot();
             }));
  server.Post("/__standin/accounts",
              control([&state](const Json& body) { return state.upsert_account(body); }));
  server.Post("/__standin/settings", control([&state](const Json& body) {
                state.update_settings(body);
                // Only the settings part of the snapshot is returned; `at` throws if the key is
                // absent, and control turns that into a 400.
                return state.snapshot().at("settings");
              }));
  server.Put("/__standin/announcements", control([&state](const Json& body) {
               state.set_announcements(body);
               return state.snapshot().at("announcements");
             }));
  server.Post("/__standin/knobs", control([&state](const Json& body) {
                state.set_knobs(body);
                return Json::object();
              }));
  server.Post("/__standin/faults", control([&state](const Json& body) {
                state.add_faults(body);
                return Json::object();
              }));
  // Faults are cleared directly on Data under the state's lock; no method of the state is needed
  // for it.
  server.Delete("/__standin/faults", control([&state](const Json&) {
                  state.locked([](Data& data) { data.faults.clear(); });
                  return Json::object();
                }));
  // Not wrapped in control: the body is ignored and filters come from the query. A missing
  // parameter reads as empty and then matches every key. The email is trimmed and lowercased,
  // while purpose is compared exactly as given.
  server.Get("/__standin/codes", [&state](const httplib::Request& req, httplib::Response& res) {
    const std::string email = lower(trim(req.get_param_value("email")));
    const std::string purpose = req.get_param_value("purpose");
    Json codes = Json::array();
    state.locked([&](Data& data) {
      for (const auto& [key, c] : data.codes) {
        if ((!email.empty() && key.first != email) || (!purpose.empty() && key.second != purpose)) {
          continue;
        }
        codes.push_back(Json{{"email", key.first},
                             {"purpose", key.second},
                             {"code", c.code},
                             {"sent_at", iso_time(c.sent_at)},
                             {"expires_at", iso_time(c.expires_at)},
                             {"attempts", c.attempts},
                             {"used", c.used}});
      }
    });
    answer(res, ok(Json{{"codes", codes}}));
  });
  server.Get("/__standin/clock", control([&state](const Json&) {
               return Json{{"now", iso_time(state.now())}};
             }));
  server.Post("/__standin/clock", control([&state](const Json& body) {
                // advance_s must be a JSON integer of at least 0. {"advance_s": 90} moves the
                // clock 90 seconds, while 1.5, -1 or "90" throw and are answered with 400.
                if (!body.contains("advance_s") || !body.at("advance_s").is_number_integer() ||
                    body.at("advance_s").get<Seconds>() < 0) {
                  throw std::invalid_argument("advance_s: not a whole number of seconds >= 0");
                }
                state.advance_clock(body.at("advance_s").get<Seconds>());
                return Json{{"now", iso_time(state.now())}};
              }));
}

}  // namespace quorvane::testing::standin
