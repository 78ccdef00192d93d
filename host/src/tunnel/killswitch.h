#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace quorvane::tunnel {

inline constexpr char kAnchorName[] = "com.tervanox.killswitch";

// KILL_SWITCH_ACTIVE: rules of ours are loaded. Set only after the anchor was loaded, pf enabled
// and the main ruleset seen to reference the anchor; cleared only once pfctl flushed the anchor.
// Sequentially consistent loads and stores.
std::atomic<bool>& kill_switch_active();

// The anchor's rules: loopback, the private ranges and each non-empty address let out, all other
// outbound traffic blocked; one rule per line.
std::string kill_switch_rules(const std::vector<std::string>& addresses);

// Refuses, naming it, any entry that is not an IP address, a CIDR block or a host name, so an
// entry can never add its own pf syntax to the rules, and any block of prefix 0 ("0.0.0.0/0",
// "::/0"), which would let everything out. Empty entries pass (they are skipped).
Status check_kill_switch_entries(const std::vector<std::string>& addresses);

// Runs `pfctl` with the arguments; fails when it cannot start or exits unsuccessfully.
Status run_pfctl(const std::vector<std::string>& args);

// The pf kill switch on one anchor directory; the anchor file is <dir>/com.tervanox.killswitch.
class KillSwitch {
 public:
  // The build-time anchor directory (release: /etc/pf.anchors).
  static std::filesystem::path default_anchor_dir();

  explicit KillSwitch(std::filesystem::path anchor_dir = default_anchor_dir());

  // Loads the rules for `addresses` into the anchor, enables pf and checks that the main ruleset
  // references the anchor; sets the flag only then. `proxy_port` plays no part in the rules.
  // Over an active switch the old anchor is flushed first; when pfctl refuses that flush the
  // error comes back at once with the flag, the file and the old rules as they were.
  // The anchor file marks rules of ours that may be loaded: a refused load (which loads nothing)
  // removes the file it wrote unless one was there before; later failures leave it for disable.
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

  const std::filesystem::path& anchor_file() const { return anchor_file_; }

 private:
  static Status flush_anchor();
  bool anchor_file_may_exist() const;
  void remove_anchor_file();

  std::filesystem::path anchor_file_;
};

// The application's kill switch, on the build-time anchor directory.
KillSwitch& kill_switch();

}  // namespace quorvane::tunnel
