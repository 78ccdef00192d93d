// The client's own calls: /client/config, /client/heartbeat, /client/traffic and
// /client/announcements.

#include <httplib.h>

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "service_routes.h"

namespace quorvane::testing::standin {
namespace {

// More than this in one beat is not a real client's report.
constexpr std::int64_t kMaxBeatBytes = 10LL << 40;
// Seconds in a day. local_day divides by it to turn a moment into a day number, and local_midnight
// multiplies by it to turn a day number back into a moment.
constexpr Seconds kDay = 86400;
// Bytes in a GiB. gigabytes divides by it for every "_gb" figure the traffic answer reports.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Collects every bad query field of the config call into one validation error, so a caller sees
// all problems at once. It returns nullopt when nothing is wrong.
std::optional<Reply> query_refusal(const Call& call) {
  Json errors = Json::object();
  const std::string country = call.query("country_code");
  // The check runs only when country_code is present, and then the value must be exactly two
  // letters of either case. For example, "de" and "DE" pass, while "deu" and "D1" fail. The
  // unsigned char cast keeps std::isalpha defined for bytes above 127.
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

// A text of the language asked for: the exact code, else its base language, else English,
// else the first one given.
Json in_language(const Json& texts, const std::string& lang) {
  // Anything that is not a non-empty object comes back unchanged. A title given as a plain string
  // therefore passes straight through.
  if (!texts.is_object() || texts.empty()) return texts;
  // For "pt-BR" the base is "pt". Without a hyphen, find gives npos and substr keeps the whole
  // code, so base equals lang.
  const std::string base = lang.substr(0, lang.find('-'));
  // Tries the exact code, then the base, then "en". An empty lang makes both the exact and base
  // keys empty, and those are skipped.
  for (const std::string& key : {lang, base, std::string("en")}) {
    if (!key.empty() && texts.contains(key)) return texts.at(key);
  }
  // With no match, the first entry in the object's iteration order is used.
  return texts.begin().value();
}

// Country names in the asked language, as announcements are: the fixtures give each node's
// `country_name` by language.
void name_countries(Json& body, const std::string& lang) {
  // Bodies without a data.nodes array are left untouched, for example an error body from a hooked
  // route.
  if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) return;
  if (!body["data"].contains("nodes") || !body["data"]["nodes"].is_array()) return;
  for (Json& node : body["data"]["nodes"]) {
    if (node.is_object() && node.contains("country_name")) {
      node["country_name"] = in_language(node["country_name"], lang);
    }
  }
}

// Dereferences a.membership without a check. client_config calls it only after membership_active
// has passed for the same account.
Json config_membership(const Data& data, const Account& a) {
  return Json{{"node_selection_mode", a.membership->node_selection_mode},
              {"is_active", membership_active(data, a)},
              {"traffic_limit", a.membership->traffic_limit},
              {"traffic_used", a.traffic_used},
              {"level_name", a.membership->level_name},
              {"expires_at", iso_time(a.membership->end_date)}};
}

// Validates the query first. Under the state lock it authenticates, then copies out the fixture
// name, the user block and the membership block. Everything else runs after the lock is released:
// the hook lookup, the delay, the port rewrite and the fixture parsing.
Reply client_config(Router& router, Call& call) {
  if (auto refused = query_refusal(call)) return *refused;
  std::string fixture;
  Json user;
  Json membership;
  // Only copying happens inside the lock, so a hooked route's delay never holds up other calls on
  // the state.
  std::optional<Reply> refused = router.state().locked([&](Data& data) -> std::optional<Reply> {
    auto auth = authenticate(data, call.header("Authorization"), true);
    if (auto* r = std::get_if<Reply>(&auth)) return *r;
    const Account* account = std::get<Authenticated>(auth).account;
    const Device* device = std::get<Authenticated>(auth).device;
    // Membership is checked before config_refusal. An account without an active membership gets
    // 403 NO_MEMBERSHIP even while a refusal is set.
    if (!membership_active(data, *account)) return refusal(403, "NO_MEMBERSHIP");
    // A refusal code set in the state makes every config call of an entitled account fail with 409
    // and that code.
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
  const std::string lang = call.query("lang");
  // A hooked route for this prefix and path replaces the fixture entirely: its status, delay and
  // body are used, country names are localised, and no user or membership block is added.
  if (auto route = router.hooks().client_route(call.prefix, call.path)) {
    std::this_thread::sleep_for(route->delay);
    // with_port works on serialized text, so the body is dumped, rewritten and parsed again.
    Json routed = Json::parse(with_port(route->body.dump(), port));
    name_countries(routed, lang);
    return Reply{route->status, routed};
  }
  Json body = ServiceStandin::client_fixture(fixture);
  // A fixture that does not yield an object with "data" gives 500 INTERNAL_ERROR naming the
  // fixture.
  if (!body.is_object() || !body.contains("data")) {
    return refusal(500, "INTERNAL_ERROR", "Configuration fixture " + fixture + " unreadable");
  }
  body = Json::parse(with_port(body.dump(), port));
  name_countries(body, lang);
  // The fixture's own user and membership entries, if any, are overwritten with the caller's
  // account values.
  body["data"]["user"] = user;
  body["data"]["membership"] = membership;
  return Reply{200, body};
}

// A byte count of a beat, or an entry in `errors`.
std::int64_t bytes_field(const Json& body, const char* key, Json& errors) {
  // An absent key becomes null, fails both checks below and is reported. Upload and download are
  // therefore required in every beat.
  const Json& v = body.contains(key) ? body.at(key) : Json();
  // Accepts unsigned or non-negative signed integers up to kMaxBeatBytes. Floats, negatives,
  // strings and null are refused.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxBeatBytes)) {
    return v.get<std::int64_t>();
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= kMaxBeatBytes) {
    return v.get<std::int64_t>();
  }
  errors[key] = Json::array({"must be a byte count"});
  // The 0 is never added to traffic: heartbeat returns the validation error before counting
  // anything.
  return 0;
}

// Adds a beat's traffic to the hour's record of its node and device.
void record_usage(Data& data, const Account& account, const Device& device, const Json& node,
                  std::int64_t upload, std::int64_t download) {
  // A beat carrying no traffic creates no usage record.
  if (upload == 0 && download == 0) return;
  // Truncates to the start of the UTC hour; for example, 7265 becomes 7200.
  const Seconds hour = data.now() / 3600 * 3600;
  // There is one record per account, hour, node and device. Nodes are compared as JSON, so 5 and
  // "5" are separate nodes, and a null node gets its own record.
  auto it = std::find_if(data.usage.begin(), data.usage.end(), [&](const Usage& u) {
    return u.account_id == account.id && u.hour == hour && u.node_id == node &&
           u.device_id == device.device_id;
  });
  if (it == data.usage.end()) {
    data.usage.push_back(Usage{hour, account.id, node, device.device_id, device.device_name,
                               device.device_type, 0, 0});
    // push_back may reallocate, so the iterator is taken fresh from the end.
    it = data.usage.end() - 1;
  }
  it->upload += upload;
  it->download += download;
}

// Body fields are checked before taking the lock, but their errors are reported only after
// authentication and need_object pass. An unauthenticated caller therefore sees the auth refusal,
// not the field errors.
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
  // An absent or null device_id is not a type error here. It yields 400 NO_DEVICE once validation
  // has passed.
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
    // The beat must name the device its token belongs to; another device's id gives 403.
    if (device_id.get<std::string>() != device->device_id) return refusal(403, "DEVICE_NOT_FOUND");

    // Traffic is added before the disconnect decision, so the beat that reaches the limit itself
    // triggers traffic_exhausted.
    account->traffic_used += upload + download;
    record_usage(data, *account, *device,
                 b.contains("connected_node_id") ? b.at("connected_node_id") : Json(), upload,
                 download);
    device->last_active_at = data.now();
    // The stored heartbeat is replaced, not merged: it holds only the keys this beat sent, plus
    // the time.
    device->last_heartbeat = Json::object();
    for (const char* key : {"connected_node_id", "active_relay_ids", "client_version", "upload",
                            "download", "lang"}) {
      if (b.contains(key)) device->last_heartbeat[key] = b.at(key);
    }
    device->last_heartbeat["at"] = iso_time(data.now());

    // 0 means no limit here and in the traffic_exhausted test below, and it is also used when the
    // account has no membership.
    const std::int64_t limit = account->membership ? account->membership->traffic_limit : 0;
    Json answer{{"traffic_used", account->traffic_used},
                {"traffic_limit", limit},
                {"force_disconnect", false},
                {"disconnect_reason", nullptr},
                {"config_updated", false}};
    HeartbeatKnobs& knobs = data.heartbeat;
    std::string reason;
    // A queued forced disconnect wins over expiry and exhaustion. Each beat consumes one, so two
    // queued reasons disconnect two beats in a row.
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
    // Each queue gives out at most one item per beat, front first, so a test can script successive
    // answers.
    if (!knobs.relay_delta.empty()) {
      answer["relay_delta"] = knobs.relay_delta.front();
      knobs.relay_delta.pop_front();
    }
    // A counter rather than a flag: set to 2, the next two beats that are not disconnected report
    // config_updated true.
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

// Bytes to GiB rounded to six decimals; for example, 1610612736 bytes gives 1.5.
double gigabytes(std::int64_t bytes) { return std::round(bytes / kGiB * 1e6) / 1e6; }

// Seconds east of UTC in a time zone at a moment; 0 without a zone.
Seconds utc_offset(const QTimeZone& zone, Seconds t) {
  // A default QTimeZone is invalid, so a call without tz works in UTC.
  if (!zone.isValid()) return 0;
  // The offset in force at that moment, so daylight saving is reflected.
  return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(t, QTimeZone::utc()));
}

Seconds local_day(const QTimeZone& zone, Seconds t) {
  const Seconds local = t + utc_offset(zone, t);
  // Floors for negative values: a local time of -1 gives (-1 - 86400 + 1) / 86400 = -1, not 0.
  return local >= 0 ? local / kDay : (local - kDay + 1) / kDay;
}

// The local midnight starting a day, as date-time text with the zone's offset.
std::string local_midnight(const QTimeZone& zone, Seconds day) {
  // The offset used is the one in force at the UTC instant day * kDay.
  const Seconds offset = utc_offset(zone, day * kDay);
  // Keeps the first 19 characters of iso_time's text and appends the offset. For example, 19800
  // seconds becomes "+05:30", which fits zone_text with its terminator.
  std::string text = iso_time(day * kDay).substr(0, 19);
  char zone_text[8];
  const Seconds a = std::abs(offset);
  std::snprintf(zone_text, sizeof zone_text, "%c%02d:%02d", offset < 0 ? '-' : '+',
                static_cast<int>(a / 3600), static_cast<int>(a % 3600 / 60));
  return text + zone_text;
}

// Upload and download totals of one period or one group. period() reports them in GiB.
struct Sum {
  std::int64_t up = 0;
  std::int64_t down = 0;
  Json period() const {
    return Json{{"total_gb", gigabytes(up + down)},
                {"uplink_gb", gigabytes(up)},
                {"downlink_gb", gigabytes(down)}};
  }
};

// Names and countries of the nodes of the configuration fixture, by node id.
std::map<std::string, std::pair<std::string, std::string>> node_names(const std::string& fixture) {
  // Keys are the dumped JSON ids, the same form traffic builds from u.node_id.dump(). A numeric 3
  // keys as "3" and the string "3" keys with its quotes.
  std::map<std::string, std::pair<std::string, std::string>> names;
  const Json config = ServiceStandin::client_fixture(fixture);
  // A missing or unreadable fixture gives an empty map, so every node is then named "Node " plus
  // its key.
  if (!config.is_object() || !config.contains("data") || !config["data"].contains("nodes")) {
    return names;
  }
  for (const auto& n : config["data"]["nodes"]) {
    if (!n.is_object() || !n.contains("id")) continue;
    names[n["id"].dump()] = {n.value("node_name", ""), n.value("country_code", "")};
  }
  return names;
}

// Validates tz and lang, then under the lock copies the plan figures, this account's usage records
// and the fixture name. All bucketing into periods, the daily trend, nodes and devices runs after
// the lock is released.
Reply traffic(Router& router, Call& call) {
  Json errors = Json::object();
  const std::string tz = call.query("tz");
  QTimeZone zone;
  if (!tz.empty()) {
    zone = QTimeZone(QByteArray::fromStdString(tz));
    if (tz.size() > 64 || !zone.isValid()) errors["tz"] = Json::array({"must be a time zone"});
  }
  if (call.query("lang").size() > 16) errors["lang"] = Json::array({"must be a language code"});
  if (!errors.empty()) return validation_error(errors);
  std::string fixture;
  std::vector<Usage> usage;
  Json plan;
  std::optional<Reply> refused = router.state().locked([&](Data& data) -> std::optional<Reply> {
    auto auth = authenticate(data, call.header("Authorization"), false);
    if (auto* r = std::get_if<Reply>(&auth)) return *r;
    const Account& a = *std::get<Authenticated>(auth).account;
    if (!membership_active(data, a)) return refusal(403, "NO_MEMBERSHIP");
    const Membership& m = *a.membership;
    // The monthly figures start again on the first of the next month.
    const std::time_t now = static_cast<std::time_t>(data.now());
    std::tm next{};
    gmtime_r(&now, &next);
    next.tm_sec = next.tm_min = next.tm_hour = 0;
    next.tm_mday = 1;
    // In December tm_mon becomes 12, and timegm normalizes that to January of the next year.
    next.tm_mon += 1;
    const std::int64_t limit = m.traffic_limit;
    plan = Json{
        {"level_name", m.level_name},
        {"plan_name", m.plan_name},
        {"expires_at", iso_time(m.end_date)},
        {"traffic_reset_at", iso_time(timegm(&next))},
        {"membership_traffic",
         {{"usage_percent",
           limit > 0 ? Json(std::round(a.traffic_used * 1000.0 / limit) / 10.0) : Json(nullptr)},
          {"used_gb", gigabytes(a.traffic_used)},
          {"limit_gb", gigabytes(limit)}}},
        {"now", data.now()}};
    for (const auto& u : data.usage) {
      // Copies are taken because the records are read after the lock is released.
      if (u.account_id == a.id) usage.push_back(u);
    }
    fixture = data.settings.client_config;
    return std::nullopt;
  });
  if (refused) return *refused;

  const Seconds now = plan["now"].get<Seconds>();
  plan.erase("now");
  const Seconds today = local_day(zone, now);
  Sum periods[4];  // today, yesterday, last 7 days, last 30 days
  std::vector<Sum> trend(7);
  std::map<std::string, std::pair<Json, Sum>> by_node;
  std::map<std::string, std::pair<const Usage*, Sum>> by_device;
  for (const auto& u : usage) {
    // Age in whole local days of the requested zone. Future hours and anything 30 or more days old
    // are skipped.
    const Seconds age = today - local_day(zone, u.hour);
    if (age < 0 || age >= 30) continue;
    const auto add = [&](Sum& s) {
      s.up += u.upload;
      s.down += u.download;
    };
    if (age == 0) add(periods[0]);
    if (age == 1) add(periods[1]);
    if (age < 7) {
      add(periods[2]);
      // Today lands in trend[6] and six days ago in trend[0], matching the dates today - 6 + i
      // below.
      add(trend[6 - age]);
    }
    add(periods[3]);
    // Usage without a node counts in the periods and per device, but in no node row.
    if (!u.node_id.is_null()) {
      auto& entry = by_node[u.node_id.dump()];
      entry.first = u.node_id;
      add(entry.second);
    }
    auto& device = by_device[u.device_id];
    // Name and type come from the last record seen for that device.
    device.first = &u;
    add(device.second);
  }

  Json data = plan;
  data["today"] = periods[0].period();
  data["yesterday"] = periods[1].period();
  data["last_7_days"] = periods[2].period();
  data["last_30_days"] = periods[3].period();
  data["daily_trend"] = Json::array();
  for (int i = 0; i < 7; ++i) {
    data["daily_trend"].push_back(Json{{"date", local_midnight(zone, today - 6 + i)},
                                       {"total_bytes", trend[i].up + trend[i].down},
                                       {"uplink_bytes", trend[i].up},
                                       {"downlink_bytes", trend[i].down}});
  }
  const auto names = node_names(fixture);
  std::vector<Json> nodes;
  for (const auto& [key, entry] : by_node) {
    auto name = names.find(key);
    const std::int64_t total = entry.second.up + entry.second.down;
    nodes.push_back(
        Json{{"node_id", entry.first},
             {"node_name", name == names.end() ? "Node " + key : name->second.first},
             {"country_code", name == names.end() ? Json(nullptr) : Json(name->second.second)},
             {"total_gb", gigabytes(total)},
             {"total_bytes", total}});
  }
  // Descending by bytes; the stable sort keeps map key order among ties.
  std::stable_sort(nodes.begin(), nodes.end(), [](const Json& x, const Json& y) {
    return x["total_bytes"].get<std::int64_t>() > y["total_bytes"].get<std::int64_t>();
  });
  data["by_node"] = nodes;
  std::vector<std::pair<std::int64_t, Json>> devices;
  for (const auto& [id, entry] : by_device) {
    const Sum& s = entry.second;
    devices.emplace_back(s.up + s.down, Json{{"device_id", id},
                                             {"device_name", entry.first->device_name},
                                             {"device_type", entry.first->device_type},
                                             {"total_gb", gigabytes(s.up + s.down)},
                                             {"uplink_gb", gigabytes(s.up)},
                                             {"downlink_gb", gigabytes(s.down)}});
  }
  std::stable_sort(devices.begin(), devices.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  data["by_device"] = Json::array();
  for (auto& d : devices) data["by_device"].push_back(std::move(d.second));
  return ok(data);
}

bool shown_in(const Announcement& n, const std::string& lang) {
  // An announcement with no language list, or a call without lang, is always shown. Otherwise,
  // "fr-CA" matches "fr-CA" or "fr" but not "fr-FR".
  if (n.langs.empty() || lang.empty()) return true;
  const std::string base = lang.substr(0, lang.find('-'));
  return std::any_of(n.langs.begin(), n.langs.end(),
                     [&](const std::string& l) { return l == lang || l == base; });
}

// Public: the client asks at start-up, signed in or not.
Reply announcements(Router& router, Call& call) {
  const std::string lang = call.query("lang");
  if (lang.size() > 16)
    return validation_error(Json{{"lang", Json::array({"must be a language code"})}});
  // Only the filtering and copying run under the lock; sorting and formatting happen afterwards.
  std::vector<Announcement> list = router.state().locked([&](Data& data) {
    std::vector<Announcement> shown;
    for (const auto& n : data.announcements) {
      if (shown_in(n, lang)) shown.push_back(n);
    }
    return shown;
  });
  // Pinned first, then the newest; an announcement without a date counts as the newest.
  std::stable_sort(list.begin(), list.end(), [](const Announcement& x, const Announcement& y) {
    // Pinned announcements come before unpinned ones whatever their dates.
    if (x.is_pinned != y.is_pinned) return x.is_pinned;
    const Seconds xt = x.created_at ? x.created_at : INT64_MAX;
    const Seconds yt = y.created_at ? y.created_at : INT64_MAX;
    // Newer first; the stable sort keeps stored order among equal dates.
    return xt > yt;
  });
  Json out = Json::array();
  for (const auto& n : list) {
    // Title and content are resolved to one language with the same fallback as node country names.
    Json a{{"id", n.id}, {"type", n.type}, {"title", in_language(n.title, lang)}};
    if (!n.content.is_null()) a["content"] = in_language(n.content, lang);
    if (!n.link_url.empty()) a["link_url"] = n.link_url;
    a["is_pinned"] = n.is_pinned;
    a["priority"] = n.priority;
    if (n.created_at) a["created_at"] = iso_time(n.created_at);
    out.push_back(std::move(a));
  }
  // total counts the announcements after the language filter, not all stored ones.
  return ok(Json{{"announcements", out}, {"total", out.size()}});
}

}  // namespace

// Each handler holds the router by reference, so the router must outlive the installed routes.
void install_client_routes(Router& router) {
  router.get("/client/config", [&router](Call& call) { return client_config(router, call); });
  router.post("/client/heartbeat", [&router](Call& call) { return heartbeat(router, call); });
  router.get("/client/traffic", [&router](Call& call) { return traffic(router, call); });
  router.get("/client/announcements",
             [&router](Call& call) { return announcements(router, call); });
}

}  // namespace quorvane::testing::standin
