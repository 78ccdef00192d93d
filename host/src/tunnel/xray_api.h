#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"
#include "tunnel/places.h"

namespace quorvane::tunnel {

inline constexpr std::uint16_t kDefaultApiPort = 10085;
inline constexpr char kZeroStats[] = R"({"upload":0,"download":0})";

struct TrafficSums {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};

// "127.0.0.1:<port>" of the first inbound tagged "api" in the stored configuration; 10085 when
// that entry has no usable port or there is none.
std::string xray_api_addr(const Places& places);

// The running core's traffic counters as {"upload":U,"download":D}; zeros when no core runs or
// the query fails or prints nothing usable.
Result<std::string> get_xray_stats(const Places& places);

// Removes outbounds by tag (best effort, failures on standard error), then adds outbounds one by
// one through relay-delta-add-<i>.json files, stopping at the first failure. Nothing is undone.
Status apply_relay_delta(const Places& places, std::string_view remove_tags_json,
                         std::string_view add_outbounds_json);

// Pure helpers, exposed for tests.
std::uint16_t api_port_of(std::string_view config_text);
TrafficSums sum_traffic_stats(std::string_view statsquery_output);
std::uint64_t stat_amount_of_text(std::string_view text);
std::string format_stats(const TrafficSums& sums);

}  // namespace quorvane::tunnel
