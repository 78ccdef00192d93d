#include "tunnel/proxy_record.h"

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

void write_record(const Places& places, const std::vector<std::uint16_t>& ports) {
  auto dir = get_config_dir(places);
  if (!dir) {
    logger()->error("[system-proxy] record not written: {}", dir.error());
    return;
  }
  const std::string text = nlohmann::json{{"ports", ports}}.dump();
  if (auto written = replace_whole_file(*dir / kProxyRecordFileName, text); !written) {
    logger()->error("[system-proxy] record not written: {}", written.error());
  }
}

}  // namespace

std::vector<std::uint16_t> recorded_proxy_ports(const Places& places) {
  auto dir = places.config_dir();
  if (!dir) return {};
  std::ifstream in(*dir / kProxyRecordFileName, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  const auto parsed = support::parse_json<nlohmann::json>(text.str());
  std::vector<std::uint16_t> ports;
  if (!parsed) return ports;
  const nlohmann::json& record = *parsed;
  if (!record.is_object() || !record.contains("ports") || !record["ports"].is_array()) return ports;
  for (const auto& port : record["ports"]) {
    if (port.is_number_unsigned() && port.get<std::uint64_t>() < kPortLimit) {
      ports.push_back(static_cast<std::uint16_t>(port.get<std::uint64_t>()));
    }
  }
  return ports;
}

Status set_own_system_proxy(const Places& places, const std::string& host, std::uint16_t port) {
  if (auto target = check_proxy_target(host, port); !target) return target;
  std::vector<std::uint16_t> ports = recorded_proxy_ports(places);
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
    ports.push_back(port);
    write_record(places, ports);
  }
  auto set = set_system_proxy(host, port);
  // A failed set may have moved part of the proxy: every recorded port stays ours.
  if (set && ports.size() > 1) write_record(places, {port});
  return set;
}

Status clear_own_system_proxy(const Places& places) {
  if (auto off = disable_system_proxy(); !off) return off;
  forget_proxy_record(places);
  return ok_status();
}

void forget_proxy_record(const Places& places) {
  auto dir = places.config_dir();
  if (!dir) return;
  std::error_code ignored;
  fs::remove(*dir / kProxyRecordFileName, ignored);
}

}  // namespace quorvane::tunnel
