// Stand-in for macOS's `pfctl`, for the calls the kill switch makes: load an anchor from a file
// (with a small rule grammar: "pass|block in|out [quick] [on <if>] all|to <host>"), enable pf,
// show the main ruleset, list the anchors, flush an anchor, show an anchor's rules.
// State in <state>/pfctl.json: {"enabled":bool, "anchors":{name:[rule lines]}}.
// The main ruleset is a stock /etc/pf.conf (the com.apple anchors) with a reference to our anchor,
// as an installation that supports the kill switch would have. As in pf, `-s Anchors` lists every
// top-level anchor that exists, that is one holding rules or one the main ruleset references,
// whether the main ruleset evaluates it or not; only `-s rules` shows what pf evaluates.
// Knob files in the state directory:
//   pfctl.unprivileged    every change fails as for a user without administrator rights
//   pfctl.refuse-flush    only `-a <anchor> -F all` fails so, every other change succeeds
//   pfctl.fail-enable     `-e` fails with an error other than "already enabled"
//   pfctl.no-anchor-ref   the main ruleset references only com.apple, not our anchor (stock)
//   pfctl.already-enabled pf counts as enabled from the start
//   pfctl.hold            every call waits until the knob is removed (a slow pfctl)
//   pfctl.hold-enable     only `-e` waits so, after the load; other calls run meanwhile
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "standin.h"

namespace {

using quorvane::standin::Json;
using quorvane::standin::knob;

constexpr char kOurAnchor[] = "com.tervanox.killswitch";

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool valid_rule(const std::string& line) {
  const auto w = words(line);
  if (w.empty() || w[0][0] == '#') return true;
  std::size_t i = 0;
  if (w[i] != "pass" && w[i] != "block") return false;
  if (++i >= w.size() || (w[i] != "in" && w[i] != "out")) return false;
  if (++i < w.size() && w[i] == "quick") ++i;
  if (i < w.size() && w[i] == "on") i += 2;
  if (i >= w.size()) return false;
  if (w[i] == "all") return i + 1 == w.size();
  return w[i] == "to" && i + 2 == w.size();
}

int denied() {
  std::fprintf(stderr, "pfctl: /dev/pf: Permission denied\n");
  return 1;
}

// What macOS's pfctl says on every call that opens /dev/pf.
void altq_notice() {
  std::fprintf(stderr, "No ALTQ support in kernel\nALTQ related functions disabled\n");
}

int run(int argc, char** argv) {
  // Holds every call until the test lifts the knob: the caller is then known to be mid-way.
  while (knob("pfctl.hold")) ::usleep(10'000);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Before the state lock, so that other calls go on while this one waits.
  if (args == std::vector<std::string>{"-e"}) {
    while (knob("pfctl.hold-enable")) ::usleep(10'000);
  }
  quorvane::standin::StateFile file(
      "pfctl", Json{{"enabled", knob("pfctl.already-enabled")}, {"anchors", Json::object()}});
  Json& state = file.data();
  const bool unprivileged = knob("pfctl.unprivileged");
  const bool referenced = !knob("pfctl.no-anchor-ref");
  if (args == std::vector<std::string>{"-s", "rules"}) {
    // Reading /dev/pf needs administrator rights as much as changing it.
    if (unprivileged) return denied();
    altq_notice();
    std::printf("scrub-anchor \"com.apple/*\" all fragment reassemble\n");
    std::printf("anchor \"com.apple/*\" all\n");
    if (referenced) std::printf("anchor \"%s\" all\n", kOurAnchor);
    return 0;
  }
  if (args == std::vector<std::string>{"-s", "Anchors"}) {
    if (unprivileged) return denied();
    altq_notice();
    std::set<std::string> listed{"com.apple"};
    if (referenced) listed.insert(kOurAnchor);
    for (const auto& [name, rules] : state["anchors"].items()) {
      if (!rules.empty()) listed.insert(name);
    }
    for (const auto& name : listed) std::printf("  %s\n", name.c_str());
    return 0;
  }
  if (args == std::vector<std::string>{"-e"}) {
    if (unprivileged) return denied();
    if (knob("pfctl.fail-enable")) {
      std::fprintf(stderr, "pfctl: DIOCSTART: Operation not supported by device\n");
      return 1;
    }
    if (state["enabled"].get<bool>()) {
      std::fprintf(stderr, "pfctl: pf already enabled\n");
      return 1;
    }
    state["enabled"] = true;
    file.save();
    std::fprintf(stderr, "pf enabled\n");
    return 0;
  }
  if (args == std::vector<std::string>{"-d"}) {
    if (unprivileged) return denied();
    state["enabled"] = false;
    file.save();
    std::fprintf(stderr, "pf disabled\n");
    return 0;
  }
  if (args.size() == 4 && args[0] == "-a" && args[2] == "-f") {
    if (unprivileged) return denied();
    std::ifstream in(args[3]);
    if (!in) {
      std::fprintf(stderr, "pfctl: %s: No such file or directory\n", args[3].c_str());
      return 1;
    }
    Json rules = Json::array();
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (!valid_rule(line)) {
        std::fprintf(
            stderr,
            "%s:%d: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n",
            args[3].c_str(), number);
        return 1;
      }
      const auto w = words(line);
      if (!w.empty() && w[0][0] != '#') rules.push_back(line);
    }
    state["anchors"][args[1]] = rules;
    file.save();
    return 0;
  }
  if (args.size() == 4 && args[0] == "-a" && args[2] == "-F" && args[3] == "all") {
    if (unprivileged || knob("pfctl.refuse-flush")) return denied();
    state["anchors"].erase(args[1]);
    file.save();
    std::fprintf(stderr, "rules cleared\nnat cleared\n0 tables deleted.\n");
    return 0;
  }
  if (args.size() == 4 && args[0] == "-a" && args[2] == "-s" && args[3] == "rules") {
    if (unprivileged) return denied();
    altq_notice();
    if (state["anchors"].contains(args[1])) {
      for (const auto& rule : state["anchors"][args[1]])
        std::printf("%s\n", rule.get<std::string>().c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "pfctl stand-in: unsupported arguments\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::standin::Trace trace(argc, argv);
  quorvane::standin::finish(trace, run(argc, argv));
}
