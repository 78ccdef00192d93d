#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quorvane::tunnel {

inline constexpr char kAnchorName[] = "com.tervanox.killswitch";

// KILL_SWITCH_ACTIVE: an enable completed (the anchor loaded, pf enabled, the main ruleset seen to
// reference the anchor) and no flush has succeeded since. False does not mean nothing of ours is
// loaded: an enable that failed at `pfctl -e` or `pfctl -s rules` leaves the anchor loaded with
// the flag false; the anchor file marks that case (see KillSwitch). Written only by KillSwitch
// under its lock; read anywhere. Sequentially consistent loads and stores.
std::atomic<bool>& kill_switch_active();

// The anchor's rules: loopback, the private ranges and each non-empty address let out, all other
// outbound traffic blocked; one rule per line.
std::string kill_switch_rules(const std::vector<std::string>& addresses);

// Refuses, naming it, any entry that is not an IP address, a CIDR block or a host name, so an
// entry can never add its own pf syntax to the rules, and any block of prefix 0 ("0.0.0.0/0",
// "::/0"), which would let everything out. Empty entries pass (they are skipped).
Status check_kill_switch_entries(const std::vector<std::string>& addresses);

// Whether a listing of pf's main ruleset (`pfctl -s rules`) holds the rule `anchor "<anchor>"`,
// without which pf never evaluates the anchor's rules. Lines that only mention the name (another
// kind of anchor rule, a wildcard below it, a longer name, a comment) do not count.
bool main_ruleset_references(std::string_view listing, std::string_view anchor);

// Runs `pfctl` with the arguments; fails when it cannot start or exits unsuccessfully.
Status run_pfctl(const std::vector<std::string>& args);

// The pf kill switch on one anchor directory; the anchor file is <dir>/com.tervanox.killswitch.
//
// The anchor file means rules of ours may be loaded: it is written before the load and deleted
// only once pfctl flushed the anchor (or a refused load, which loads nothing, removed the file it
// had just written). It outlives the process and so marks what the flag cannot: a half-failed
// enable, a refused flush, a run that crashed. Flag or file (or a file that cannot be looked at)
// means disable and the clean-ups must ask pfctl; neither means nothing of ours can be loaded.
//
// Enable, disable and the flushes run one at a time under the switch's lock (commands on pool
// threads, the clean-ups on the main thread or an update install's worker): interleaved, a flush
// could empty the anchor between an enable's load and its flag, or drop the file of rules an
// enable had just loaded. Lock order: CLEANUP, then this lock, the innermost: nothing else is
// taken while it is held.
class KillSwitch {
 public:
  // The build-time anchor directory (release: /etc/pf.anchors).
  static std::filesystem::path default_anchor_dir();

  explicit KillSwitch(std::filesystem::path anchor_dir = default_anchor_dir());

  // Loads the rules for `addresses` into the anchor, enables pf and checks that the main ruleset
  // references the anchor; sets the flag only then. `proxy_port` plays no part in the rules.
  // Over an active switch the old anchor is flushed first; when pfctl refuses that flush the
  // error comes back at once with the flag, the file and the old rules as they were.
  // A refused load removes the file it wrote unless one was there before; later failures leave
  // it for disable.
  Status enable(std::uint16_t proxy_port, const std::vector<std::string>& addresses);

  // The `disable_kill_switch` command. With the flag false and no anchor file nothing of ours can
  // be loaded: succeeds without pfctl, which an install without administrator rights would refuse.
  // Otherwise flushes as flush_rules does and logs a refusal.
  Status disable();

  // Whether rules of ours may be loaded: the flag is set or the anchor file may exist.
  bool may_hold_rules() const;

  // Flushes the anchor whatever the flag or the file say (the start-up clean-up cannot know what
  // an earlier run left loaded). Once flushed, deletes the file and clears the flag. A refusal
  // keeps both: the rules may still block every connection, and the file makes the next disable
  // ask pfctl again. Logs nothing; the callers log under their own lines.
  Status flush_rules();

  // flush_rules only while rules of ours may be loaded, decided in the same step as the flush so
  // that an enable cannot slip in between; nullopt when pfctl was not asked.
  std::optional<Status> flush_rules_if_held();

  // Changes with every enable that gets as far as writing rules; never the same for two switches
  // of one process. Tells a caller whether rules may have been loaded since it last looked.
  std::uint64_t generation() const;

  const std::filesystem::path& anchor_file() const { return anchor_file_; }

 private:
  Status enable_locked(const std::vector<std::string>& addresses);
  Status flush_rules_locked();
  bool may_hold_rules_locked() const;
  static Status flush_anchor();
  bool anchor_file_may_exist() const;
  void remove_anchor_file();

  std::filesystem::path anchor_file_;
  mutable std::mutex lock_;
  std::uint64_t generation_;  // under lock_
};

// The application's kill switch, on the build-time anchor directory.
KillSwitch& kill_switch();

}  // namespace quorvane::tunnel
