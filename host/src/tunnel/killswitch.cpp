#include "tunnel/killswitch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "service/build_settings.h"
#include "support/log.h"
#include "support/process.h"
#include "tunnel/text.h"

#ifndef QUORVANE_PF_ANCHOR_DIR
#define QUORVANE_PF_ANCHOR_DIR "/etc/pf.anchors"
#endif

namespace quorvane::tunnel {
namespace {

namespace fs = std::filesystem;

const auto& logger() {
  static auto l = log::module("killswitch");
  return l;
}

constexpr std::array<std::string_view, 5> kFixedRules = {
    "# Tervanox Kill Switch rules", "pass out quick on lo0 all", "pass out quick to 10.0.0.0/8",
    "pass out quick to 172.16.0.0/12", "pass out quick to 192.168.0.0/16"};
constexpr std::string_view kBlockRule = "block out all";
constexpr int kIpv4Bits = 32;
constexpr int kIpv6Bits = 128;
// pf reads one-word names like "any" or "en0" as keywords or interfaces rather than hosts.
constexpr std::size_t kMinHostLabels = 2;

// "addr/bits" with an IPv4 or IPv6 address and a prefix length in range, digits only. Prefix 0
// covers every address: the block rule would then stop nothing while the switch reports on.
bool is_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto address = text.substr(0, slash);
  const auto bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return false;
  int value = 0;
  for (const char c : bits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value == 0) return false;
  if (is_ipv4(address)) return value <= kIpv4Bits;
  if (is_ipv6(address)) return value <= kIpv6Bits;
  return false;
}

// Generations of every switch of the process come from one counter, so two never share one.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

}  // namespace

std::atomic<bool>& kill_switch_active() {
  static std::atomic<bool> active{false};
  return active;
}

std::string kill_switch_rules(const std::vector<std::string>& addresses) {
  std::string rules;
  for (const auto line : kFixedRules) {
    rules += line;
    rules += '\n';
  }
  for (const auto& address : addresses) {
    if (address.empty()) continue;
    rules += fmt::format("pass out quick to {}\n", address);
  }
  rules += kBlockRule;
  rules += '\n';
  return rules;
}

Status check_kill_switch_entries(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses) {
    if (address.empty()) continue;
    if (is_ipv4(address) || is_ipv6(address) || is_cidr(address) ||
        is_host_name(address, kMinHostLabels)) {
      continue;
    }
    return Error{fmt::format("Kill Switch 地址无效（只接受 IP 地址、CIDR 网段或主机名）: {}",
                             quoted_text(address))};
  }
  return ok_status();
}

bool main_ruleset_references(std::string_view listing, std::string_view anchor) {
  constexpr std::string_view kBlank = " \t\v\f\r";
  constexpr std::string_view kKeyword = "anchor";
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    const auto begin = line.find_first_not_of(kBlank);
    if (begin == std::string_view::npos) continue;
    line.remove_prefix(begin);
    // The keyword alone: "nat-anchor", "scrub-anchor" and the like do not evaluate filter rules.
    if (!line.starts_with(kKeyword)) continue;
    line.remove_prefix(kKeyword.size());
    const auto quote = line.find_first_not_of(kBlank);
    if (quote == 0 || quote == std::string_view::npos || line[quote] != '"') continue;
    line.remove_prefix(quote + 1);
    const auto close = line.find('"');
    if (close == std::string_view::npos || line.substr(0, close) != anchor) continue;
    // A reference may carry filter options ("all", "out on en0"), but nothing glued to its name.
    const auto rest = line.substr(close + 1);
    if (rest.empty() || kBlank.find(rest.front()) != std::string_view::npos) return true;
  }
  return false;
}

Status run_pfctl(const std::vector<std::string>& args) {
  auto done = support::run_process("pfctl", args);
  if (!done) return Error{fmt::format("执行 pfctl 失败: {}", done.error())};
  if (!done->success()) {
    return Error{fmt::format("pfctl {} 失败（需要管理员权限）: {}", join(args),
                             support::decode_lossy_trimmed(done->std_err))};
  }
  return ok_status();
}

fs::path KillSwitch::default_anchor_dir() {
#ifdef QUORVANE_TEST_HOOKS
  static_assert(!service::build::kReleaseBuild, "a release build carries no test hooks");
  // Test and demo builds only: end-to-end runs give each application its own directory.
  if (const char* dir = std::getenv("QUORVANE_PF_ANCHOR_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
#endif
  return QUORVANE_PF_ANCHOR_DIR;
}

KillSwitch::KillSwitch(fs::path anchor_dir)
    : anchor_file_(std::move(anchor_dir) / kAnchorName), generation_(next_generation()) {}

Status KillSwitch::enable(std::uint16_t /*proxy_port*/, const std::vector<std::string>& addresses) {
  // Checked before anything changes, so a refused list leaves an active switch as it was.
  if (auto checked = check_kill_switch_entries(addresses); !checked) {
    logger()->error("[killswitch] {}", checked.error());
    return checked;
  }
  std::lock_guard guard(lock_);
  return enable_locked(addresses);
}

Status KillSwitch::enable_locked(const std::vector<std::string>& addresses) {
  if (kill_switch_active().load()) {
    // The old rules stay loaded when pfctl refuses: the switch is still on, so nothing changes.
    if (auto flushed = flush_rules_locked(); !flushed) {
      logger()->error("[killswitch] {}", flushed.error());
      return flushed;
    }
  }
  generation_ = next_generation();
  const bool earlier_file = anchor_file_may_exist();
  if (auto written = write_whole_file(anchor_file_, kill_switch_rules(addresses)); !written) {
    return Error{fmt::format("写入 pf 规则文件失败（需要管理员权限）: {}", written.error())};
  }
  if (auto loaded = run_pfctl({"-a", kAnchorName, "-f", anchor_file_.string()}); !loaded) {
    // pfctl loads a file whole or not at all. Without an earlier file nothing of ours is loaded
    // now, and the file must not make the next disable ask pfctl for a flush it may refuse.
    if (!earlier_file) remove_anchor_file();
    logger()->error("[killswitch] {}", loaded.error());
    return loaded;
  }
  if (auto enabled = run_pfctl({"-e"}); !enabled) {
    if (enabled.error().find("already enabled") == std::string::npos) return enabled;
  }
  // `-s Anchors` would not do: it lists every anchor that holds rules, evaluated or not.
  auto rules = support::run_process("pfctl", {"-s", "rules"});
  if (!rules) return Error{fmt::format("执行 pfctl 失败: {}", rules.error())};
  if (main_ruleset_references(support::decode_lossy(rules->std_out), kAnchorName)) {
    kill_switch_active().store(true);
    logger()->info("[killswitch] enabled with {} entries", addresses.size());
    return ok_status();
  }
  // A refused flush keeps the file, so the next disable asks pfctl again.
  if (auto flushed = flush_rules_locked(); !flushed) {
    logger()->error("[killswitch] {}", flushed.error());
  }
  return Error{fmt::format(
      "pf 主规则集未挂载 anchor {}，规则不会生效（macOS Kill Switch 需要特权 helper，尚未支持）",
      kAnchorName)};
}

Status KillSwitch::disable() {
  std::lock_guard guard(lock_);
  if (!may_hold_rules_locked()) return ok_status();
  if (auto flushed = flush_rules_locked(); !flushed) {
    logger()->error("[killswitch] {}", flushed.error());
    return flushed;
  }
  logger()->info("[killswitch] disabled");
  return ok_status();
}

bool KillSwitch::may_hold_rules() const {
  std::lock_guard guard(lock_);
  return may_hold_rules_locked();
}

bool KillSwitch::may_hold_rules_locked() const {
  return kill_switch_active().load() || anchor_file_may_exist();
}

Status KillSwitch::flush_rules() {
  std::lock_guard guard(lock_);
  return flush_rules_locked();
}

std::optional<Status> KillSwitch::flush_rules_if_held() {
  std::lock_guard guard(lock_);
  if (!may_hold_rules_locked()) return std::nullopt;
  return flush_rules_locked();
}

std::uint64_t KillSwitch::generation() const {
  std::lock_guard guard(lock_);
  return generation_;
}

Status KillSwitch::flush_rules_locked() {
  if (auto flushed = flush_anchor(); !flushed) return flushed;
  remove_anchor_file();
  kill_switch_active().store(false);
  return ok_status();
}

Status KillSwitch::flush_anchor() { return run_pfctl({"-a", kAnchorName, "-F", "all"}); }

bool KillSwitch::anchor_file_may_exist() const {
  std::error_code unknown;
  // A file that cannot be looked at may be there.
  return fs::exists(anchor_file_, unknown) || unknown;
}

void KillSwitch::remove_anchor_file() {
  std::error_code ignored;  // absent, or no rights: nothing more to do here
  fs::remove(anchor_file_, ignored);
}

KillSwitch& kill_switch() {
  static KillSwitch instance;
  return instance;
}

}  // namespace quorvane::tunnel
