// The stand-in service's device management: the devices page's list, rename and removal, the
// removal with a password at the device limit, and device records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service/api_test_util.h"
#include "support/service/service_state.h"

namespace quorvane::testing {
namespace {

// ada has max_devices 3 and two seeded devices, so one sign-in on a new device fills her limit.
// bob has one device and no max_devices.
Json devices_document() {
  return Json::parse(R"({
    "accounts": [
      {"email": "ada@example.com", "password": "correct-horse", "max_devices": 3,
       "membership": {"end_date": "+30d"},
       "devices": [
         {"device_id": "ada-phone", "device_name": "Phone", "device_type": "ios",
          "os_version": "17.4", "last_ip": "203.0.113.7", "last_login_at": "-3d",
          "last_active_at": "-1m"},
         {"device_id": "ada-laptop", "device_name": "Laptop", "device_type": "windows",
          "last_login_at": "-20d", "last_active_at": "-2d"}]},
      {"email": "bob@example.com", "password": "correct-horse",
       "devices": [{"device_id": "bob-phone", "device_name": "Bob's"}]}
    ]})");
}

class DevicesTest : public StandinApiTest {
 protected:
  void SetUp() override { start(devices_document()); }

  // The record id of a device of an account, by its installation id.
  std::int64_t record(const std::string& email, const std::string& device_id) {
    const Json state = standin_.state().snapshot();
    for (const auto& a : state["accounts"]) {
      if (a["email"] != email) continue;
      for (const auto& d : a["devices"]) {
        if (d["device_id"] == device_id) return d["id"];
      }
    }
    return 0;
  }
  // On a non-200 answer it records a failed expectation and returns an empty object instead of the
  // data.
  Json listed(const std::string& token) {
    ApiAnswer a = api_->get("/client/devices", token);
    EXPECT_EQ(a.status, 200) << a.text;
    return a.status == 200 ? a.data() : Json::object();
  }
};

// Signing in as ada-mac adds a third device. Active becomes 3, which equals max_devices 3, so
// can_add_more is false.
TEST_F(DevicesTest, TheListMarksThisDeviceAndWhoIsOnline) {
  const std::string token = login("ada@example.com", "ada-mac").data()["tokens"]["access_token"];
  const Json data = listed(token);
  EXPECT_EQ(data["summary"],
            Json::parse(R"({"active": 3, "max_devices": 3, "can_add_more": false})"));
  ASSERT_EQ(data["devices"].size(), 3U);
  std::map<std::string, Json> by_id;
  // Keyed by device_id, so the checks do not depend on the order of the list.
  for (const auto& d : data["devices"]) by_id[d["device_id"]] = d;
  // is_current marks the device the token was issued for.
  EXPECT_EQ(by_id["ada-mac"]["is_current"], true);
  EXPECT_EQ(by_id["ada-phone"]["is_current"], false);
  EXPECT_EQ(by_id["ada-phone"]["is_online"], true);
  EXPECT_EQ(by_id["ada-laptop"]["is_online"], false);
  // os_name is derived from device_type "ios", and last_location carries the seeded last_ip.
  EXPECT_EQ(by_id["ada-phone"]["os_name"], "iOS");
  EXPECT_EQ(by_id["ada-phone"]["os_version"], "17.4");
  EXPECT_EQ(by_id["ada-phone"]["last_location"], "203.0.113.7");
  // The laptop was seeded without os_version or last_ip, yet these keys are still present.
  for (const char* key : {"id", "device_name", "device_type", "last_active_at", "last_login_at"}) {
    EXPECT_TRUE(by_id["ada-laptop"].contains(key)) << key;
  }
  // The plain /devices route also answers with three entries for the same token.
  ApiAnswer plain = api_->get("/devices", token);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.data().size(), 3U);
}

TEST_F(DevicesTest, RenameAndDeleteOnlyTheAccountsOwnDevices) {
  const std::string token = login("ada@example.com", "ada-mac").data()["tokens"]["access_token"];
  // Record ids are turned into text to build the /devices/{id} paths.
  const std::string phone = std::to_string(record("ada@example.com", "ada-phone"));
  const std::string bobs = std::to_string(record("bob@example.com", "bob-phone"));

  ApiAnswer renamed = api_->put("/devices/" + phone, Json{{"name", "  Work phone "}}, token);
  ASSERT_EQ(renamed.status, 200) << renamed.text;
  // The name "  Work phone " is stored trimmed.
  EXPECT_EQ(renamed.data()["device_name"], "Work phone");

  struct Case {
    const char* name;
    std::string id;
    Json body;
    int status;
    const char* code;
  };
  // Refused cases: a name blank after trimming, a 65-character name, a name that is not a string,
  // bob's device, and an id that is not a number. Another account's device is answered as 404, the
  // same as a missing one.
  const std::vector<Case> refusals = {
      {"blank name", phone, Json{{"name", "   "}}, 400, "VALIDATION_ERROR"},
      {"name of 65", phone, Json{{"name", std::string(65, 'n')}}, 400, "VALIDATION_ERROR"},
      {"name not a text", phone, Json{{"name", 7}}, 400, "VALIDATION_ERROR"},
      {"another account's device", bobs, Json{{"name", "Mine"}}, 404, "DEVICE_NOT_FOUND"},
      {"not an id", "phone", Json{{"name", "Mine"}}, 404, "DEVICE_NOT_FOUND"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    ApiAnswer a = api_->put("/devices/" + c.id, c.body, token);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.code(), c.code);
  }
  // The delete of bob's device is refused, and his record keeps the same id.
  EXPECT_EQ(api_->del("/devices/" + bobs, token).code(), "DEVICE_NOT_FOUND");
  EXPECT_EQ(record("bob@example.com", "bob-phone"), std::stoll(bobs));

  // After the deletion two devices remain, below the limit of 3, so can_add_more turns true. A
  // second delete of the same id finds nothing.
  ASSERT_EQ(api_->del("/devices/" + phone, token).status, 200);
  EXPECT_EQ(listed(token)["devices"].size(), 2U);
  EXPECT_EQ(listed(token)["summary"]["can_add_more"], true);
  EXPECT_EQ(api_->del("/devices/" + phone, token).code(), "DEVICE_NOT_FOUND");
}

// Removing a device revokes its sessions. The old token's heartbeat gets 403 DEVICE_NOT_FOUND, its
// device list gets SESSION_REVOKED, and so does its refresh token. A session of another account
// still works.
TEST_F(DevicesTest, ARemovedDevicesSessionHearsItOnTheDeviceCalls) {
  const Json phone_login = login("ada@example.com", "ada-phone").data();
  const std::string phone_token = phone_login["tokens"]["access_token"];
  const std::string mac_token =
      login("bob@example.com", "bob-mac").data()["tokens"]["access_token"];
  const std::string second_session =
      login("ada@example.com", "ada-phone").data()["tokens"]["access_token"];
  // The record id comes from the device object of the first login's answer.
  ASSERT_EQ(api_->del("/devices/" + std::to_string(phone_login["device"]["id"].get<int>()),
                      second_session)
                .status,
            200)
      << "a session may remove its own device";
  ApiAnswer beat =
      api_->post("/client/heartbeat",
                 Json{{"device_id", "ada-phone"}, {"upload", 0}, {"download", 0}}, phone_token);
  EXPECT_EQ(beat.status, 403);
  EXPECT_EQ(beat.code(), "DEVICE_NOT_FOUND");
  EXPECT_EQ(api_->get("/client/devices", phone_token).code(), "SESSION_REVOKED");
  EXPECT_EQ(
      api_->post("/auth/refresh", Json{{"refresh_token", phone_login["tokens"]["refresh_token"]}})
          .code(),
      "SESSION_REVOKED");
  EXPECT_EQ(api_->get("/client/devices", mac_token).status, 200) << "other accounts go on";
}

// The ada-mac sign-in fills the limit, so ada-tablet is refused. The refusal's details list the
// devices, and entry 1 is the laptop.
TEST_F(DevicesTest, AtTheLimitARemovalWithThePasswordLetsTheSignInThrough) {
  ASSERT_EQ(login("ada@example.com", "ada-mac").status, 200);
  ApiAnswer refused = login("ada@example.com", "ada-tablet");
  ASSERT_EQ(refused.code(), "DEVICE_LIMIT_EXCEEDED");
  const Json laptop = refused.body["error"]["details"]["devices"][1];
  EXPECT_EQ(laptop["device_name"], "Laptop");

  struct Case {
    const char* name;
    Json body;
    int status;
    const char* code;
  };
  // Refused cases: a wrong password gives 401, another account's device gives 404, a missing id
  // gives 400, and the record id sent as text gives 400, because device_id must be a number.
  const std::vector<Case> refusals = {
      {"wrong password",
       Json{{"email", "ada@example.com"}, {"password", "wrong-horse"}, {"device_id", laptop["id"]}},
       401, "AUTH_INVALID_CREDENTIALS"},
      {"another account's device",
       Json{{"email", "ada@example.com"},
            {"password", "correct-horse"},
            {"device_id", record("bob@example.com", "bob-phone")}},
       404, "DEVICE_NOT_FOUND"},
      {"no device id", Json{{"email", "ada@example.com"}, {"password", "correct-horse"}}, 400,
       "VALIDATION_ERROR"},
      {"the record id as text",
       Json{{"email", "ada@example.com"},
            {"password", "correct-horse"},
            {"device_id", std::to_string(laptop["id"].get<int>())}},
       400, "VALIDATION_ERROR"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    ApiAnswer a = api_->post("/auth/remove-device", c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.code(), c.code);
    // Validation refusals name device_id in details.errors.
    if (a.code() == "VALIDATION_ERROR") {
      EXPECT_TRUE(a.body["error"]["details"]["errors"].contains("device_id")) << a.text;
    }
  }
  // The refused removals removed nothing, so the account is still at its limit.
  EXPECT_EQ(login("ada@example.com", "ada-tablet").code(), "DEVICE_LIMIT_EXCEEDED");

  // The right password with the laptop's record id frees a place, and the tablet sign-in then
  // succeeds.
  ApiAnswer removed = api_->post(
      "/auth/remove-device",
      Json{{"email", "ada@example.com"}, {"password", "correct-horse"}, {"device_id", laptop["id"]}});
  ASSERT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(login("ada@example.com", "ada-tablet").status, 200);
}

// bob has bob-phone and bob-mac, and bob-tv makes three. The same device_id again updates the name
// (200 instead of 201), and bob-watch is refused. So although bob has no max_devices in the
// document, a limit of 3 applies.
TEST_F(DevicesTest, DeviceRecordsAreRegisteredWithinTheLimit) {
  const std::string token = login("bob@example.com", "bob-mac").data()["tokens"]["access_token"];
  ApiAnswer added = api_->post("/devices",
                               Json{{"device_id", "bob-tv"},
                                    {"device_name", "TV"},
                                    {"device_type", "tvos"},
                                    {"os_version", "17"}},
                               token);
  ASSERT_EQ(added.status, 201) << added.text;
  EXPECT_EQ(added.data()["device_name"], "TV");
  EXPECT_EQ(added.data()["os_version"], "17");
  ApiAnswer again =
      api_->post("/devices", Json{{"device_id", "bob-tv"}, {"device_name", "Den TV"}}, token);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.data()["device_name"], "Den TV");
  EXPECT_EQ(api_->post("/devices", Json{{"device_name", "No id"}}, token).code(),
            "VALIDATION_ERROR");
  ApiAnswer full = api_->post("/devices", Json{{"device_id", "bob-watch"}}, token);
  EXPECT_EQ(full.code(), "DEVICE_LIMIT_EXCEEDED");
  EXPECT_EQ(listed(token)["devices"].size(), 3U);
}

}  // namespace
}  // namespace quorvane::testing
