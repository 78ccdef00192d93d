#include "tunnel/proxy_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "support/json_reader.h"
#include "support/log.h"
#include "tunnel/proxy.h"
#include "tunnel/text.h"
#include "tunnel/xray.h"

namespace quorvane::tunnel {
namespace {

namespace fs = std::filesystem;

const auto& logger() {
  static auto l = log::module("proxy");
  return l;
}

constexpr std::uint64_t kPortLimit = 65536;
constexpr std::uint16_t kDefaultLocalPort = 10808;

void write_record(const Places& places, const ProxyRecord& record) {
  auto dir = get_config_dir(places);
  if (!dir) {
    logger()->error("[system-proxy] record not written: {}", dir.error());
    return;
  }
  const std::string text =
      nlohmann::json{{"ports", record.ports}, {"services", record.services}}.dump();
  if (auto written = replace_whole_file(*dir / kProxyRecordFileName, text); !written) {
    logger()->error("[system-proxy] record not written: {}", written.error());
  }
}

void remove_record(const Places& places) {
  auto dir = places.config_dir();
  if (!dir) return;
  std::error_code ignored;
  fs::remove(*dir / kProxyRecordFileName, ignored);
}

template <class T>
bool contains(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Adds `item` unless it is there; true when it was added.
template <class T>
bool add(std::vector<T>& items, const T& item) {
  if (contains(items, item)) return false;
  items.push_back(item);
  return true;
}

// What a clear does to the active service: the commands and the exit switch it off whoever set it,
// the start-up clean-up only when it is ours.
enum class ActiveStep { switch_off, if_ours };

// The ports a proxy of ours may point at: those the record names, and the local inbounds of
// config.json (10808 when it names none), which a run whose record could not be written leaves
// unrecorded.
std::vector<std::uint16_t> own_ports(const Places& places, const ProxyRecord& record) {
  std::vector<std::uint16_t> ports = local_inbound_ports(places);
  if (ports.empty()) ports.push_back(kDefaultLocalPort);
  for (const auto port : record.ports) add(ports, port);
  return ports;
}

LeftoverProxyCheck clear_services(const Places& places, ActiveStep step) {
  const ProxyRecord record = read_proxy_record(places);
  const std::vector<std::uint16_t> ports = own_ports(places, record);
  LeftoverProxyCheck done;
  const auto active_failure = [&](const std::string& text) {
    const char* what = step == ActiveStep::switch_off ? "清除系统代理失败" : "读取系统代理状态失败";
    return fmt::format("{}: {}", what, text);
  };
  auto services = network_services();
  if (!services) {
    done.failures.push_back(active_failure(services.error()));
    return done;
  }
  std::vector<std::string> kept;  // the services a later clear must try again
  const auto note = [&](const std::string& service, const Result<bool>& cleared) {
    if (cleared) {
      done.cleared = done.cleared || *cleared;
      return;
    }
    done.failures.push_back(cleared.error());
    kept.push_back(service);
  };
  if (services->active && step == ActiveStep::switch_off) {
    auto off = disable_system_proxy_on(*services->active, ports);
    note(*services->active, off ? Result<bool>(true) : Result<bool>(Error{off.error()}));
  } else if (services->active) {
    note(*services->active, clear_system_proxy_if_ours_on(*services->active, ports));
  }
  for (const auto& service : record.services) {
    if (service == services->active) continue;
    // A service that was removed took its proxy settings with it.
    if (!contains(services->names, service)) continue;
    note(service, take_own_proxies_off(service, ports, ServiceRole::other));
  }
  if (!services->active) {
    // No service is active (Wi-Fi off): ours was set where the record says, and once it is off
    // each of those, and no other service reads back ours, nothing of ours is left. The start-up
    // clean-up counts config.json's ports as ours on the active service too: it still fails.
    const bool recorded =
        step == ActiveStep::switch_off && !record.services.empty() && !record.ports.empty();
    if (recorded) {
      // A service the record could not name (its write failed since ours was set) may hold ours.
      for (const auto& service : services->names) {
        if (contains(record.services, service)) continue;
        if (auto off = check_own_proxies_off(service, ports, ServiceRole::other); !off) {
          done.failures.push_back(off.error());
        }
      }
    }
    if (recorded && done.failures.empty()) {
      logger()->info("[system-proxy] no active network service; ours is off every one");
    } else {
      // The active service's text leads, as for a clear that could find it.
      done.failures.insert(done.failures.begin(), active_failure(kNoNetworkService));
    }
  }
  if (done.failures.empty() || record.ports.empty()) {
    remove_record(places);
  } else if (kept != record.services) {
    write_record(places, {record.ports, kept});
  }
  return done;
}

}  // namespace

ProxyRecord read_proxy_record(const Places& places) {
  ProxyRecord record;
  auto dir = places.config_dir();
  if (!dir) return record;
  std::ifstream in(*dir / kProxyRecordFileName, std::ios::binary);
  if (!in) return record;
  std::ostringstream text;
  text << in.rdbuf();
  const auto parsed = support::parse_json<nlohmann::json>(text.str());
  if (!parsed || !parsed->is_object()) return record;
  const nlohmann::json& json = *parsed;
  if (json.contains("ports") && json["ports"].is_array()) {
    for (const auto& port : json["ports"]) {
      if (port.is_number_unsigned() && port.get<std::uint64_t>() < kPortLimit) {
        add(record.ports, static_cast<std::uint16_t>(port.get<std::uint64_t>()));
      }
    }
  }
  if (json.contains("services") && json["services"].is_array()) {
    for (const auto& service : json["services"]) {
      if (service.is_string() && !service.get<std::string>().empty()) {
        add(record.services, service.get<std::string>());
      }
    }
  }
  return record;
}

Status set_own_system_proxy(const Places& places, const std::string& host, std::uint16_t port) {
  if (auto target = check_proxy_target(host, port); !target) return target;
  auto service = active_network_service();
  if (!service) return Error{fmt::format("设置系统代理失败: {}", service.error())};
  ProxyRecord record = read_proxy_record(places);
  const bool new_port = add(record.ports, port);
  if (add(record.services, *service) || new_port) write_record(places, record);
  auto set = set_system_proxy_on(*service, host, port);
  // A failed set may have moved part of the proxy, and other services may still hold earlier
  // ports: every recorded port stays ours then.
  if (set && record.ports.size() > 1 && record.services == std::vector<std::string>{*service}) {
    write_record(places, {{port}, record.services});
  }
  return set;
}

Status clear_own_system_proxy(const Places& places) {
  auto done = clear_services(places, ActiveStep::switch_off);
  if (done.failures.empty()) return ok_status();
  std::string text;
  for (const auto& failure : done.failures) {
    if (!text.empty()) text += "; ";
    text += failure;
  }
  return Error{std::move(text)};
}

LeftoverProxyCheck clear_leftover_system_proxy(const Places& places) {
  return clear_services(places, ActiveStep::if_ours);
}

}  // namespace quorvane::tunnel
