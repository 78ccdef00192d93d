// The connected client's calls: /client/config and /client/heartbeat.

#include <httplib.h>

#include <chrono>
#include <thread>

#include "service_routes.h"

namespace quorvane::testing::standin {
namespace {

// More than this in one beat is not a real client's report.
constexpr std::int64_t kMaxBeatBytes = 10LL << 40;

std::optional<Reply> query_refusal(const Call& call) {
  Json errors = Json::object();
  const std::string country = call.query("country_code");
  if (call.has_query("country_code") &&
      (country.size() != 2 || !std::isalpha(static_cast<unsigned char>(country[0])) ||
       !std::isalpha(static_cast<unsigned char>(country[1])))) {
    errors["country_code"] = Json::array({"must be a two-letter country code"});
  }
  if (call.query("lang").size() > 16) errors["lang"] = Json::array({"must be a language code"});
  if (call.query("client_version").size() > 32) {
    errors["client_version"] = Json::array({"must be a version"});
  }
  if (errors.empty()) return std::nullopt;
  return validation_error(errors);
}

Json config_membership(const Data& data, const Account& a) {
  return Json{{"node_selection_mode", a.membership->node_selection_mode},
              {"is_active", membership_active(data, a)},
              {"traffic_limit", a.membership->traffic_limit},
              {"traffic_used", a.traffic_used},
              {"level_name", a.membership->level_name},
              {"expires_at", iso_time(a.membership->end_date)}};
}

Reply client_config(Router& router, Call& call) {
  if (auto refused = query_refusal(call)) return *refused;
  std::string fixture;
  Json user;
  Json membership;
  std::optional<Reply> refused = router.state().locked([&](Data& data) -> std::optional<Reply> {
    auto auth = authenticate(data, call.header("Authorization"), true);
    if (auto* r = std::get_if<Reply>(&auth)) return *r;
    const Account* account = std::get<Authenticated>(auth).account;
    const Device* device = std::get<Authenticated>(auth).device;
    if (!membership_active(data, *account)) return refusal(403, "NO_MEMBERSHIP");
    if (data.config_refusal) return refusal(409, *data.config_refusal);
    fixture = data.settings.client_config;
    // The core's credentials are the device's own.
    user = Json{{"id", account->id},
                {"uuid", device->xray_uuid},
                {"email", std::to_string(account->id) + "_" + std::to_string(device->id) +
                              "@user.quorvane.local"}};
    membership = config_membership(data, *account);
    return std::nullopt;
  });
  if (refused) return *refused;
  const int port = router.hooks().port();
  if (auto route = router.hooks().client_route(call.prefix, call.path)) {
    std::this_thread::sleep_for(route->delay);
    return Reply{route->status, Json::parse(with_port(route->body.dump(), port))};
  }
  Json body = ServiceStandin::client_fixture(fixture);
  if (!body.is_object() || !body.contains("data")) {
    return refusal(500, "INTERNAL_ERROR", "Configuration fixture " + fixture + " unreadable");
  }
  body = Json::parse(with_port(body.dump(), port));
  body["data"]["user"] = user;
  body["data"]["membership"] = membership;
  return Reply{200, body};
}

// A byte count of a beat, or an entry in `errors`.
std::int64_t bytes_field(const Json& body, const char* key, Json& errors) {
  const Json& v = body.contains(key) ? body.at(key) : Json();
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxBeatBytes)) {
    return v.get<std::int64_t>();
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= kMaxBeatBytes) {
    return v.get<std::int64_t>();
  }
  errors[key] = Json::array({"must be a byte count"});
  return 0;
}

Reply heartbeat(Router& router, Call& call) {
  const Json& b = call.body;
  Json errors = Json::object();
  const std::int64_t upload = bytes_field(b, "upload", errors);
  const std::int64_t download = bytes_field(b, "download", errors);
  if (b.contains("active_relay_ids") && !b.at("active_relay_ids").is_array()) {
    errors["active_relay_ids"] = Json::array({"must be a list"});
  }
  if (b.contains("connected_node_id") && !b.at("connected_node_id").is_null() &&
      !b.at("connected_node_id").is_number_integer() && !b.at("connected_node_id").is_string()) {
    errors["connected_node_id"] = Json::array({"must be a node id"});
  }
  for (const char* key : {"client_version", "lang"}) {
    if (b.contains(key) && !b.at(key).is_null() && !b.at(key).is_string()) {
      errors[key] = Json::array({"must be a text"});
    }
  }
  const Json& device_id = b.contains("device_id") ? b.at("device_id") : Json();
  if (!device_id.is_null() && !device_id.is_string()) {
    errors["device_id"] = Json::array({"must be a text"});
  }
  return router.state().locked([&](Data& data) -> Reply {
    auto auth = authenticate(data, call.header("Authorization"), true);
    if (auto* r = std::get_if<Reply>(&auth)) return *r;
    if (auto refused = need_object(call)) return *refused;
    if (!errors.empty()) return validation_error(errors);
    Account* account = std::get<Authenticated>(auth).account;
    Device* device = std::get<Authenticated>(auth).device;
    if (device_id.is_null()) return refusal(400, "NO_DEVICE");
    if (device_id.get<std::string>() != device->device_id) return refusal(403, "DEVICE_NOT_FOUND");

    account->traffic_used += upload + download;
    device->last_active_at = data.now();
    device->last_heartbeat = Json::object();
    for (const char* key : {"connected_node_id", "active_relay_ids", "client_version", "upload",
                            "download", "lang"}) {
      if (b.contains(key)) device->last_heartbeat[key] = b.at(key);
    }
    device->last_heartbeat["at"] = iso_time(data.now());

    const std::int64_t limit = account->membership ? account->membership->traffic_limit : 0;
    Json answer{{"traffic_used", account->traffic_used},
                {"traffic_limit", limit},
                {"force_disconnect", false},
                {"disconnect_reason", nullptr},
                {"config_updated", false}};
    HeartbeatKnobs& knobs = data.heartbeat;
    std::string reason;
    if (!knobs.force_disconnect.empty()) {
      reason = knobs.force_disconnect.front();
      knobs.force_disconnect.pop_front();
    } else if (!membership_active(data, *account)) {
      reason = "membership_expired";
    } else if (limit > 0 && account->traffic_used >= limit) {
      reason = "traffic_exhausted";
    }
    if (!reason.empty()) {
      // The client stops at a forced disconnect: queued changes wait for a later beat.
      answer["force_disconnect"] = true;
      answer["disconnect_reason"] = reason;
      return ok(answer);
    }
    if (!knobs.relay_delta.empty()) {
      answer["relay_delta"] = knobs.relay_delta.front();
      knobs.relay_delta.pop_front();
    }
    if (knobs.config_updated > 0) {
      --knobs.config_updated;
      answer["config_updated"] = true;
    }
    if (!knobs.announcement.empty()) {
      answer["announcement"] = knobs.announcement.front();
      knobs.announcement.pop_front();
    }
    return ok(answer);
  });
}

}  // namespace

void install_client_routes(Router& router) {
  router.get("/client/config", [&router](Call& call) { return client_config(router, call); });
  router.post("/client/heartbeat", [&router](Call& call) { return heartbeat(router, call); });
}

}  // namespace quorvane::testing::standin
