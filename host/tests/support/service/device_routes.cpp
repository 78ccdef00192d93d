// The account's devices: GET /client/devices, GET and POST /devices, PUT and DELETE
// /devices/<id>.

#include <httplib.h>

#include <algorithm>

#include "service_routes.h"

namespace quorvane::testing::standin {
namespace {

// Applied to the trimmed name via text_length; the error text in rename_device repeats 64, so the
// two must change together.
constexpr std::size_t kMaxDeviceName = 64;

// The id passed to device_json as the caller's own device; 0 when the session is tied to no
// device.
std::int64_t current_device(const Authenticated& auth) { return auth.device ? auth.device->id : 0; }

Json device_list(const Data& data, const Authenticated& auth) {
  Json devices = Json::array();
  for (const auto& d : auth.account->devices) {
    devices.push_back(device_json(data, d, current_device(auth)));
  }
  return devices;
}

// The device of a path's id among the caller's devices, or nullptr.
Device* path_device(Data& data, const Authenticated& auth, const std::string& id) {
  // Only 1 to 18 decimal digits reach stoll, so it cannot throw or overflow: the largest,
  // 999999999999999999, is below the int64 maximum of about 9.22e18. An empty, too long or
  // non-digit id gives nullptr and then 404.
  if (id.empty() || id.size() > 18 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return nullptr;
  }
  // The lookup is limited to the caller's account, so an existing device of another account also
  // gives nullptr.
  return data.device_of(*auth.account, std::stoll(id));
}

Reply client_devices(ServiceState& state, Call& call) {
  return with_session(state, call, [&](Data& data, const Authenticated& auth) {
    const int limit = device_limit(data, *auth.account);
    const int active = static_cast<int>(auth.account->devices.size());
    // can_add_more is a strict comparison: 3 active devices with a limit of 3 give false.
    return ok(
        Json{{"devices", device_list(data, auth)},
             {"summary",
              {{"active", active}, {"max_devices", limit}, {"can_add_more", active < limit}}}});
  });
}

Reply list_devices(ServiceState& state, Call& call) {
  return with_session(state, call, [&](Data& data, const Authenticated& auth) {
    return ok(device_list(data, auth));
  });
}

Reply register_device(ServiceState& state, Call& call) {
  return with_session(state, call, [&](Data& data, const Authenticated& auth) -> Reply {
    if (auto refused = need_object(call)) return *refused;
    auto info = read_device_info(call.body);
    if (auto* r = std::get_if<Reply>(&info)) return *r;
    // Errors are gathered across fields so one validation_error lists them all.
    Json errors = Json::object();
    if (!std::get<DeviceInfo>(info).device_id) errors["device_id"] = Json::array({"is required"});
    for (const char* key : {"os_name", "os_version"}) {
      // os_name and os_version are optional: absent or null passes, while a non-string or a text
      // over 64 characters is an error.
      const Json& v = call.body.contains(key) ? call.body.at(key) : Json();
      if (!v.is_null() && (!v.is_string() || text_length(v.get<std::string>()) > 64)) {
        errors[key] = Json::array({"must be a text of at most 64 characters"});
      }
    }
    if (!errors.empty()) return validation_error(errors);
    // Comparing the device count before and after sign-in tells a new device (201) from a reused
    // one (200).
    const std::size_t before = auth.account->devices.size();
    auto device = sign_in_device(data, *auth.account, std::get<DeviceInfo>(info), call.ip());
    if (auto* r = std::get_if<Reply>(&device)) return *r;
    Device& d = *std::get<Device*>(device);
    // Only string values overwrite the stored fields; an absent or null field keeps the device's
    // earlier value.
    for (const char* key : {"os_name", "os_version"}) {
      if (call.body.contains(key) && call.body.at(key).is_string()) {
        (std::string(key) == "os_name" ? d.os_name : d.os_version) =
            call.body.at(key).get<std::string>();
      }
    }
    const bool added = auth.account->devices.size() > before;
    return ok(device_json(data, d, current_device(auth)), added ? 201 : 200);
  });
}

Reply rename_device(ServiceState& state, Call& call) {
  return with_session(state, call, [&](Data& data, const Authenticated& auth) -> Reply {
    if (auto refused = need_object(call)) return *refused;
    const Json& name = call.body.contains("name") ? call.body.at("name") : Json();
    // The name is trimmed before both checks and storage, so "   " is refused and surrounding
    // spaces never count toward 64.
    if (!name.is_string() || trim(name.get<std::string>()).empty() ||
        text_length(trim(name.get<std::string>())) > kMaxDeviceName) {
      return validation_error(Json{{"name", Json::array({"must be 1 to 64 characters"})}});
    }
    Device* device = path_device(data, auth, call.arg(1));
    if (!device) return refusal(404, "DEVICE_NOT_FOUND");
    device->device_name = trim(name.get<std::string>());
    return ok(device_json(data, *device, current_device(auth)));
  });
}

// Removing the caller's own device is allowed: its session then ends like any removed device's.
Reply delete_device(ServiceState& state, Call& call) {
  return with_session(state, call, [&](Data& data, const Authenticated& auth) -> Reply {
    Device* device = path_device(data, auth, call.arg(1));
    if (!device) return refusal(404, "DEVICE_NOT_FOUND");
    // The id is copied first because erase_if destroys the Device that `device` points to.
    const std::int64_t id = device->id;
    std::erase_if(auth.account->devices, [&](const Device& d) { return d.id == id; });
    // Sessions of the removed id are revoked after the erase, so they cannot be found on the
    // account's device list any more.
    revoke_device_sessions(data, id, true);
    return ok(Json{{"device_id", id}});
  });
}

}  // namespace

void install_device_routes(Router& router) {
  ServiceState& state = router.state();
  router.get("/client/devices", [&state](Call& call) { return client_devices(state, call); });
  router.get("/devices", [&state](Call& call) { return list_devices(state, call); });
  router.post("/devices", [&state](Call& call) { return register_device(state, call); });
  router.put("/devices/([^/]+)", [&state](Call& call) { return rename_device(state, call); });
  router.del("/devices/([^/]+)", [&state](Call& call) { return delete_device(state, call); });
}

}  // namespace quorvane::testing::standin
