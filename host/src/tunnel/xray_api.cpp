/*
 * Talks to the running core through the core executable's own `api` subcommands. It finds the
 * core's api address in the stored configuration, queries the traffic counters and reduces them to
 * one upload and download pair, and removes or adds outbounds while the core runs. The pure
 * helpers parse and format the data for get_xray_stats. apply_relay_delta parses both JSON
 * arguments in full before it runs any command, so a malformed argument changes nothing. Each
 * command's `--server` address is read fresh from config.json, so it follows whatever
 * configuration a start last wrote.
 */
#include "tunnel/xray_api.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "support/json_reader.h"
#include "support/log.h"
#include "support/process.h"
#include "tunnel/text.h"
#include "tunnel/xray.h"

namespace quorvane::tunnel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Function-local static, so the module logger is created once on first use and shared by every
// call.
const auto& logger() {
  static auto l = log::module("xray");
  return l;
}

// One past the highest port. A larger number falls back to the default instead of being truncated
// by the cast: 70000 would otherwise become 4464.
constexpr std::uint64_t kPortLimit = 65536;
constexpr std::string_view kUplink = "uplink";
constexpr std::string_view kDownlink = "downlink";

// Rebuilt on every call, so a config.json rewritten between commands changes the address used.
std::string server_arg(const Places& places) {
  return fmt::format("--server={}", xray_api_addr(places));
}

// Lenient UTF-8 check: true when every byte sequence is well formed.
bool is_utf8(std::string_view bytes) { return support::decode_lossy(bytes) == bytes; }

// Passes the exception's message through unchanged, so parse errors and the "expected an array"
// messages read alike.
std::string reader_error(const std::exception& e) { return e.what(); }

}  // namespace

// Every failure gives 10085: text that is not JSON, no object, no `inbounds` array, or no "api"
// inbound. The port must be a non-negative JSON integer below 65536. So "port": 10086 gives 10086,
// while "port": "10086" or -1 gives the default, and 0 is returned as 0.
std::uint16_t api_port_of(std::string_view config_text) {
  const auto parsed = support::parse_json<nlohmann::json>(config_text);
  if (!parsed || !parsed->is_object()) return kDefaultApiPort;
  const nlohmann::json& config = *parsed;
  const auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return kDefaultApiPort;
  for (const auto& inbound : *inbounds) {
    if (!inbound.is_object()) continue;
    const auto tag = inbound.find("tag");
    if (tag == inbound.end() || !tag->is_string() || tag->get_ref<const std::string&>() != "api") {
      continue;
    }
    // The first "api" inbound alone decides.
    const auto port = inbound.find("port");
    if (port != inbound.end() && port->is_number_unsigned() &&
        port->get<std::uint64_t>() < kPortLimit) {
      return static_cast<std::uint16_t>(port->get<std::uint64_t>());
    }
    // An "api" inbound without a usable port ends the search; a later "api" inbound is not
    // consulted.
    return kDefaultApiPort;
  }
  return kDefaultApiPort;
}

std::string xray_api_addr(const Places& places) {
  std::uint16_t port = kDefaultApiPort;
  if (auto dir = places.config_dir()) {
    std::ifstream in(*dir / kConfigFileName, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      port = api_port_of(text.str());
    }
  }
  return fmt::format("127.0.0.1:{}", port);
}

// Accepts only an optional '+' followed by decimal digits. Empty text, a sign alone, '-', spaces
// or overflow give 0. The check stops before the value wraps: "18446744073709551615" is returned,
// but "18446744073709551616" gives 0 because 1844674407370955161 exceeds (max - 6) / 10.
std::uint64_t stat_amount_of_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Entries without a string `name` are skipped. A missing `value`, or one that is neither unsigned
// nor text, counts 0. Output that is not an object with a `stat` array yields zero sums.
TrafficSums sum_traffic_stats(std::string_view statsquery_output) {
  TrafficSums sums;
  const auto parsed = support::parse_json<nlohmann::json>(statsquery_output);
  if (!parsed || !parsed->is_object()) return sums;
  const nlohmann::json& doc = *parsed;
  const auto stat = doc.find("stat");
  if (stat == doc.end() || !stat->is_array()) return sums;
  for (const auto& entry : *stat) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    std::uint64_t amount = 0;
    if (const auto value = entry.find("value"); value != entry.end()) {
      if (value->is_number_unsigned()) {
        amount = value->get<std::uint64_t>();
      } else if (value->is_string()) {
        amount = stat_amount_of_text(value->get_ref<const std::string&>());
      }
    }
    const auto& text = name->get_ref<const std::string&>();
    // Counters wrap like the core's own unsigned sums rather than fail.
    if (text.find(kUplink) != std::string::npos) {
      sums.upload += amount;
    } else if (text.find(kDownlink) != std::string::npos) {
      sums.download += amount;
    }
  }
  return sums;
}

// Doubled braces are fmt's escape for literal ones: {5, 7} prints {"upload":5,"download":7}.
std::string format_stats(const TrafficSums& sums) {
  return fmt::format(R"({{"upload":{},"download":{}}})", sums.upload, sums.download);
}

Result<std::string> get_xray_stats(const Places& places) {
  // With no core held, zeros come back without spawning the executable.
  if (!is_xray_running()) return std::string(kZeroStats);
  auto core = get_xray_path(places);
  if (!core) return Error{core.error()};
  auto query =
      support::run_process(core->string(), {"api", "statsquery", server_arg(places), "-json"});
  if (!query) return Error{fmt::format("获取统计信息失败: {}", query.error())};
  // A query that exits non-zero is reported as zero traffic, not as an error. Only a failure to
  // spawn or invalid UTF-8 is an error.
  if (!query->success()) return std::string(kZeroStats);
  if (!is_utf8(query->std_out)) {
    return Error{"解析输出失败: invalid utf-8 sequence in the statistics output"};
  }
  return format_stats(sum_traffic_stats(query->std_out));
}

Status apply_relay_delta(const Places& places, std::string_view remove_tags_json,
                         std::string_view add_outbounds_json) {
  auto core = get_xray_path(places);
  if (!core) return Error{core.error()};
  auto dir = get_config_dir(places);
  if (!dir) return Error{dir.error()};
  const std::string server = server_arg(places);

  // Both arguments are validated before any rmo or ado runs. A bad argument therefore returns with
  // the core untouched.
  std::vector<std::string> remove_tags;
  try {
    const auto parsed = support::parse_json<Json>(remove_tags_json);
    // The parse failure is rethrown so it shares the catch, and the message format, of the shape
    // errors below.
    if (!parsed) throw std::invalid_argument(parsed.error());
    if (!parsed->is_array()) throw std::invalid_argument("expected an array of strings");
    for (const auto& tag : *parsed) {
      if (!tag.is_string()) throw std::invalid_argument("expected an array of strings");
      remove_tags.push_back(tag.get<std::string>());
    }
  } catch (const std::exception& e) {
    return Error{fmt::format("解析 remove_tags 失败: {}", reader_error(e))};
  }
  Json add_outbounds;
  try {
    auto parsed = support::parse_json<Json>(add_outbounds_json);
    if (!parsed) throw std::invalid_argument(parsed.error());
    add_outbounds = std::move(parsed).value();
    if (!add_outbounds.is_array()) throw std::invalid_argument("expected an array");
  } catch (const std::exception& e) {
    return Error{fmt::format("解析 add_outbounds 失败: {}", reader_error(e))};
  }

  // Removal failures are only printed and the loop goes on with the next tag. The flush after each
  // tag keeps these lines ordered with the core's own output on the same stream.
  for (const auto& tag : remove_tags) {
    auto removed = support::run_process(core->string(), {"api", "rmo", server, tag});
    if (!removed) {
      std::fprintf(stderr, "%s\n", fmt::format("rmo {} 失败: {}", tag, removed.error()).c_str());
    } else if (!removed->success()) {
      std::fprintf(stderr, "%s\n",
                   fmt::format("rmo {} 返回非零: {} {}", tag,
                               support::decode_lossy_trimmed(removed->std_err),
                               support::decode_lossy_trimmed(removed->std_out))
                       .c_str());
    }
    std::fflush(stderr);
  }

  // Each outbound goes alone into {"outbounds":[...]} in a file named by its index. The first
  // failure returns, and outbounds added before it stay in the core.
  for (std::size_t i = 0; i < add_outbounds.size(); ++i) {
    std::string body;
    try {
      // dump throws on strings that are not valid UTF-8, which is why it sits in its own try.
      body = Json{{"outbounds", Json::array({add_outbounds[i]})}}.dump();
    } catch (const std::exception& e) {
      return Error{fmt::format("序列化 outbound 失败: {}", e.what())};
    }
    const fs::path file = *dir / fmt::format("relay-delta-add-{}.json", i);
    if (auto written = write_whole_file(file, body); !written) {
      return Error{fmt::format("保存 outbound 文件失败: {}", written.error())};
    }
    auto added = support::run_process(core->string(), {"api", "ado", server, file.string()});
    if (!added) return Error{fmt::format("ado 失败: {}", added.error())};
    std::error_code ignored;
    // The temporary file is removed once ado has run, whatever its exit status; a failed removal
    // is ignored.
    fs::remove(file, ignored);
    if (!added->success()) {
      return Error{fmt::format("ado outbound #{} 返回非零: {} {}", i,
                               support::decode_lossy_trimmed(added->std_err),
                               support::decode_lossy_trimmed(added->std_out))};
    }
  }
  // The counts are of requested tags and outbounds. Removals that failed are still counted.
  logger()->info("[xray] relay delta applied: {} removed, {} added", remove_tags.size(),
                 add_outbounds.size());
  return ok_status();
}

}  // namespace quorvane::tunnel
