#include "tunnel/killswitch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "support/log.h"
#include "support/process.h"
#include "tunnel_fixtures.h"

namespace quorvane::tunnel {
namespace {

using namespace quorvane::testing_support;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kFixed[] =
    "# Tervanox Kill Switch rules\n"
    "pass out quick on lo0 all\n"
    "pass out quick to 10.0.0.0/8\n"
    "pass out quick to 172.16.0.0/12\n"
    "pass out quick to 192.168.0.0/16\n";

TEST(KillSwitchRules, AddressesBetweenTheFixedRulesAndTheBlock) {
  EXPECT_EQ(kill_switch_rules({"203.0.113.7", "", "node.example.com"}),
            std::string(kFixed) +
                "pass out quick to 203.0.113.7\n"
                "pass out quick to node.example.com\n"
                "block out all\n");
  EXPECT_EQ(kill_switch_rules({}), std::string(kFixed) + "block out all\n");
  EXPECT_EQ(
      kill_switch_rules({"1.1.1.1", "1.1.1.1"}),
      std::string(kFixed) + "pass out quick to 1.1.1.1\npass out quick to 1.1.1.1\nblock out all\n")
      << "duplicates are kept";
}

// Only an `anchor "<name>"` rule of the main ruleset makes pf evaluate the anchor.
TEST(KillSwitchRules, MainRulesetReferencesOnlyThroughAnAnchorRuleOfThatName) {
  const std::string stock =
      "scrub-anchor \"com.apple/*\" all fragment reassemble\n"
      "anchor \"com.apple/*\" all\n";
  struct Case {
    std::string listing;
    bool referenced;
  } cases[] = {
      {stock + "anchor \"com.tervanox.killswitch\" all\n", true},
      {"anchor \"com.tervanox.killswitch\" all", true},
      {"  anchor  \"com.tervanox.killswitch\"\tall\r\n", true},
      {"anchor \"com.tervanox.killswitch\" out on en0 all\n", true},
      {"anchor \"com.tervanox.killswitch\"\n", true},
      {"", false},
      {stock, false},
      {"anchor \"com.tervanox.killswitch/*\" all\n", false},
      {"anchor \"com.tervanox.killswitch.old\" all\n", false},
      {"anchor \"com.tervanox\" all\n", false},
      {"nat-anchor \"com.tervanox.killswitch\" all\n", false},
      {"scrub-anchor \"com.tervanox.killswitch\" all fragment reassemble\n", false},
      {"anchors \"com.tervanox.killswitch\" all\n", false},
      {"# anchor \"com.tervanox.killswitch\" all\n", false},
      {"pass out quick to com.tervanox.killswitch\n", false},
      {"com.tervanox.killswitch\n", false},
      {"anchor com.tervanox.killswitch all\n", false},
      {"anchor \"com.tervanox.killswitch\"all\n", false},
      {"anchor \"com.tervanox.killswitch\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_ruleset_references(c.listing, kAnchorName), c.referenced) << c.listing;
  }
}

class KillSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { kill_switch_active().store(false); }
  void TearDown() override { kill_switch_active().store(false); }

  Json anchors() { return tools_.state("pfctl").value("anchors", Json::object()); }
  std::vector<std::string> pfctl_calls() {
    std::vector<std::string> calls;
    for (const auto& argv : tools_.trace()) {
      if (argv[0] != "pfctl") continue;
      std::string line;
      for (std::size_t i = 1; i < argv.size(); ++i) line += (i > 1 ? " " : "") + argv[i];
      calls.push_back(line);
    }
    return calls;
  }

  StandinTools tools_;
  TempDir anchor_dir_;
  KillSwitch switch_{anchor_dir_.path()};
  std::string file_ = (anchor_dir_.path() / "com.tervanox.killswitch").string();
};

TEST_F(KillSwitchTest, EnableLoadsTheAnchorAndSetsTheFlag) {
  auto done = switch_.enable(10808, {"203.0.113.7", "", "2001:db8::1"});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(kill_switch_active().load());
  EXPECT_EQ(read_file(file_), kill_switch_rules({"203.0.113.7", "2001:db8::1"}));
  EXPECT_EQ(
      anchors()[kAnchorName],
      (Json{"pass out quick on lo0 all", "pass out quick to 10.0.0.0/8",
            "pass out quick to 172.16.0.0/12", "pass out quick to 192.168.0.0/16",
            "pass out quick to 203.0.113.7", "pass out quick to 2001:db8::1", "block out all"}));
  EXPECT_TRUE(tools_.state("pfctl")["enabled"].get<bool>());
  EXPECT_EQ(pfctl_calls(),
            (std::vector<std::string>{"-a com.tervanox.killswitch -f " + file_, "-e", "-s rules"}));
}

TEST_F(KillSwitchTest, AlreadyEnabledPfIsFine) {
  tools_.knob("pfctl.already-enabled");
  auto done = switch_.enable(10808, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(kill_switch_active().load());
}

TEST_F(KillSwitchTest, EnableWhileActiveFlushesTheOldAnchorFirst) {
  ASSERT_TRUE(switch_.enable(10808, {"203.0.113.7"}));
  tools_.clear_trace();
  ASSERT_TRUE(switch_.enable(10808, {"198.51.100.9"}));
  const auto calls = pfctl_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "-a com.tervanox.killswitch -F all");
  EXPECT_EQ(calls[1], "-a com.tervanox.killswitch -f " + file_);
  EXPECT_EQ(read_file(file_), kill_switch_rules({"198.51.100.9"}));
}

// A stock /etc/pf.conf references only the com.apple anchors. pf keeps our anchor's rules all the
// same and `pfctl -s Anchors` lists it, as it lists every top-level anchor holding rules; only the
// main ruleset tells whether pf evaluates them. Counted as on, the switch would block nothing.
TEST_F(KillSwitchTest, AnchorNotReferencedByTheMainRulesetTakesEverythingBack) {
  tools_.knob("pfctl.no-anchor-ref");
  write_file(file_, kill_switch_rules({"203.0.113.7"}));
  ASSERT_TRUE(run_pfctl({"-a", kAnchorName, "-f", file_}));
  auto anchors_listed = support::run_process("pfctl", {"-s", "Anchors"});
  auto main_ruleset = support::run_process("pfctl", {"-s", "rules"});
  ASSERT_TRUE(anchors_listed && main_ruleset);
  EXPECT_THAT(anchors_listed->std_out, HasSubstr(std::string("  ") + kAnchorName + "\n"));
  EXPECT_THAT(main_ruleset->std_out, Not(HasSubstr(kAnchorName)));
  fs::remove(file_);

  auto done = switch_.enable(10808, {"203.0.113.7"});
  ASSERT_FALSE(done) << "counted as on with rules pf never evaluates";
  EXPECT_EQ(done.error(),
            "pf 主规则集未挂载 anchor com.tervanox.killswitch，规则不会生效"
            "（macOS Kill Switch 需要特权 helper，尚未支持）");
  EXPECT_FALSE(kill_switch_active().load());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(anchors().contains(kAnchorName)) << "the anchor was not flushed";
  EXPECT_EQ(pfctl_calls().back(), "-a com.tervanox.killswitch -F all");
}

TEST_F(KillSwitchTest, FailuresOfTheSteps) {
  tools_.knob("pfctl.fail-enable");
  EXPECT_EQ(switch_.enable(10808, {}).error(),
            "pfctl -e 失败（需要管理员权限）: pfctl: DIOCSTART: Operation not supported by device");
  EXPECT_FALSE(kill_switch_active().load());
  EXPECT_TRUE(fs::exists(file_)) << "half-applied: the file stays for the next disable";
  tools_.knob("pfctl.fail-enable", false);

  tools_.knob("pfctl.unprivileged");
  EXPECT_EQ(switch_.enable(10808, {}).error(),
            "pfctl -a com.tervanox.killswitch -f " + file_ +
                " 失败（需要管理员权限）: pfctl: /dev/pf: Permission denied");
  tools_.knob("pfctl.unprivileged", false);

  KillSwitch nowhere(anchor_dir_.path() / "missing");
  EXPECT_EQ(nowhere.enable(10808, {}).error(),
            "写入 pf 规则文件失败（需要管理员权限）: No such file or directory (os error 2)");

  ScopedEnv no_tools("PATH", "/nonexistent");
  EXPECT_EQ(switch_.enable(10808, {}).error(),
            "执行 pfctl 失败: No such file or directory (os error 2)");
  EXPECT_FALSE(kill_switch_active().load());
}

// The routine of the clean-ups asks pfctl whatever the marks say, and drops the flag and the file
// only once the anchor is flushed: a refusal leaves the rules loaded, so both must stay true.
TEST_F(KillSwitchTest, FlushRulesDropsTheMarksOnlyOncePfctlFlushed) {
  const auto active = [&] { ASSERT_TRUE(switch_.enable(10808, {"203.0.113.7"})); };
  // Loaded, but pf refused to start: the flag stays false, the file marks the rules.
  const auto half_applied = [&] {
    tools_.knob("pfctl.fail-enable");
    ASSERT_FALSE(switch_.enable(10808, {"203.0.113.7"}));
    tools_.knob("pfctl.fail-enable", false);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;  // runs with pfctl privileged
    const char* knob;               // set before the flush, or nullptr
    bool refused;
  } cases[] = {
      {"nothing of ours", [] {}, nullptr, false},
      {"active switch", active, nullptr, false},
      {"half-applied", half_applied, nullptr, false},
      {"active switch, flush refused", active, "pfctl.refuse-flush", true},
      {"active switch, pfctl unprivileged", active, "pfctl.unprivileged", true},
      {"half-applied, pfctl unprivileged", half_applied, "pfctl.unprivileged", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kill_switch_active().store(false);
    for (const char* k : {"pfctl.unprivileged", "pfctl.refuse-flush"}) tools_.knob(k, false);
    tools_.set_state("pfctl", Json{{"enabled", false}, {"anchors", Json::object()}});
    fs::remove(file_);
    c.arrange();
    if (c.knob != nullptr) tools_.knob(c.knob);
    const bool flag = kill_switch_active().load();
    const bool file = fs::exists(file_);
    const std::string rules = file ? read_file(file_) : "";
    const Json loaded = anchors();
    tools_.clear_trace();

    auto flushed = switch_.flush_rules();
    EXPECT_EQ(pfctl_calls(), (std::vector<std::string>{"-a com.tervanox.killswitch -F all"}));
    if (c.refused) {
      ASSERT_FALSE(flushed);
      EXPECT_EQ(flushed.error(),
                "pfctl -a com.tervanox.killswitch -F all 失败（需要管理员权限）: pfctl: /dev/pf: "
                "Permission denied");
      EXPECT_EQ(kill_switch_active().load(), flag) << "the flag changed, the rules did not";
      ASSERT_TRUE(fs::exists(file_)) << "the mark of rules that may hold was dropped";
      EXPECT_EQ(read_file(file_), rules);
      EXPECT_EQ(anchors(), loaded);
    } else {
      EXPECT_TRUE(flushed) << flushed.error();
      EXPECT_FALSE(kill_switch_active().load());
      EXPECT_FALSE(fs::exists(file_));
      EXPECT_FALSE(anchors().contains(kAnchorName));
    }
  }

  // A pfctl that cannot even start flushed nothing either.
  tools_.knob("pfctl.refuse-flush", false);
  tools_.knob("pfctl.unprivileged", false);
  ASSERT_TRUE(switch_.enable(10808, {"203.0.113.7"}));
  ScopedEnv no_tools("PATH", "/nonexistent");
  EXPECT_EQ(switch_.flush_rules().error(),
            "执行 pfctl 失败: No such file or directory (os error 2)");
  EXPECT_TRUE(kill_switch_active().load());
  EXPECT_TRUE(fs::exists(file_));
}

// Without administrator rights pfctl refuses every change. The disable command must say so only
// while rules of ours may still be loaded (flag true, or an anchor file left by an enable), and
// keep those marks so the next try flushes again; otherwise it succeeds without pfctl.
TEST_F(KillSwitchTest, DisableSaysWhenPfctlRefusesTheFlush) {
  const std::string refused_load = "pfctl -a com.tervanox.killswitch -f " + file_ +
                                   " 失败（需要管理员权限）: pfctl: /dev/pf: Permission denied";
  const std::string refused_flush =
      "pfctl -a com.tervanox.killswitch -F all 失败（需要管理员权限）: pfctl: /dev/pf: Permission "
      "denied";
  const std::string killswitch_error = "[tervanox_desktop_lib::killswitch] [error] [killswitch] ";
  // An active switch asked for other addresses while `knob` makes pfctl refuse the flush: the old
  // rules stay loaded, so the switch must stay on as it was, and say so once in the log.
  auto refused_reenable = [&](const char* knob) {
    ASSERT_TRUE(switch_.enable(10808, {"203.0.113.7"}));
    const Json loaded = anchors();
    tools_.knob(knob);
    tools_.clear_trace();
    LogCapture log(log::module("killswitch"));
    EXPECT_EQ(switch_.enable(10808, {"198.51.100.9"}).error(), refused_flush);
    EXPECT_EQ(pfctl_calls(), (std::vector<std::string>{"-a com.tervanox.killswitch -F all"}))
        << "went on after the refused flush";
    EXPECT_EQ(log.lines(), std::vector<std::string>{killswitch_error + refused_flush});
    EXPECT_TRUE(kill_switch_active().load()) << "the old rules are still loaded";
    EXPECT_EQ(read_file(file_), kill_switch_rules({"203.0.113.7"}));
    EXPECT_EQ(anchors(), loaded);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;  // runs with pfctl privileged; leaves it unprivileged
    bool refused;                   // the disable reports the refused flush
    bool flag_after;
  } cases[] = {
      {"nothing loaded", [&] { tools_.knob("pfctl.unprivileged"); }, false, false},
      {"enable refused at the load step",
       [&] {
         tools_.knob("pfctl.unprivileged");
         EXPECT_EQ(switch_.enable(10808, {"203.0.113.7"}).error(), refused_load);
         EXPECT_FALSE(fs::exists(file_)) << "nothing was loaded, yet the file stays";
       },
       false, false},
      {"after a successful enable",
       [&] {
         ASSERT_TRUE(switch_.enable(10808, {"203.0.113.7"}));
         tools_.knob("pfctl.unprivileged");
       },
       true, true},
      {"half-applied: pf refused to start after the load",
       [&] {
         tools_.knob("pfctl.fail-enable");
         ASSERT_FALSE(switch_.enable(10808, {"203.0.113.7"}));
         tools_.knob("pfctl.fail-enable", false);
         tools_.knob("pfctl.unprivileged");
       },
       true, false},
      {"half-applied file left by an earlier run",
       [&] {
         write_file(file_, kill_switch_rules({"203.0.113.7"}));
         tools_.knob("pfctl.unprivileged");
       },
       true, false},
      {"re-enable whose flush and load were refused",
       [&] { refused_reenable("pfctl.unprivileged"); }, true, true},
      {"re-enable whose flush alone was refused",
       [&] {
         refused_reenable("pfctl.refuse-flush");
         tools_.knob("pfctl.unprivileged");
       },
       true, true},
      {"anchor not referenced and its flush refused",
       [&] {
         tools_.knob("pfctl.no-anchor-ref");
         tools_.knob("pfctl.refuse-flush");
         LogCapture log(log::module("killswitch"));
         EXPECT_THAT(switch_.enable(10808, {"203.0.113.7"}).error(),
                     StartsWith("pf 主规则集未挂载 anchor com.tervanox.killswitch"));
         EXPECT_EQ(log.lines(), std::vector<std::string>{killswitch_error + refused_flush});
         EXPECT_FALSE(kill_switch_active().load());
         EXPECT_TRUE(fs::exists(file_)) << "the rules stay loaded, the file must mark them";
         EXPECT_TRUE(anchors().contains(kAnchorName));
         tools_.knob("pfctl.unprivileged");
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kill_switch_active().store(false);
    for (const char* knob : {"pfctl.unprivileged", "pfctl.refuse-flush", "pfctl.no-anchor-ref"}) {
      tools_.knob(knob, false);
    }
    tools_.set_state("pfctl", Json{{"enabled", false}, {"anchors", Json::object()}});
    fs::remove(file_);
    c.arrange();
    const bool loaded = anchors().contains(kAnchorName);
    tools_.clear_trace();

    auto lifted = switch_.disable();
    if (c.refused) {
      ASSERT_FALSE(lifted);
      EXPECT_EQ(lifted.error(), refused_flush);
      EXPECT_EQ(pfctl_calls(), (std::vector<std::string>{"-a com.tervanox.killswitch -F all"}));
      EXPECT_TRUE(fs::exists(file_)) << "the mark of rules that may hold was dropped";
    } else {
      EXPECT_TRUE(lifted) << lifted.error();
      EXPECT_TRUE(pfctl_calls().empty()) << "pfctl ran with nothing of ours loaded";
    }
    EXPECT_EQ(kill_switch_active().load(), c.flag_after);
    EXPECT_EQ(anchors().contains(kAnchorName), loaded) << "the anchor changed without rights";

    tools_.knob("pfctl.unprivileged", false);
    tools_.knob("pfctl.refuse-flush", false);
    auto retried = switch_.disable();
    EXPECT_TRUE(retried) << retried.error();
    EXPECT_FALSE(kill_switch_active().load());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_FALSE(anchors().contains(kAnchorName)) << "the retry left rules loaded";
  }
}

// The commands run on pool threads and the update install's clean-up on another worker. An enable
// is held at `pfctl -e`, after its load, while a flush or disable runs on another thread: unless
// they take turns, the flush empties the anchor in between and the enable then sets the flag
// over nothing loaded. Whatever the order, the flag must end up saying what pf holds.
TEST_F(KillSwitchTest, EnableAndAConcurrentFlushLeaveTheFlagAgreeingWithPf) {
  struct Case {
    const char* name;
    std::function<Status()> other;
  } cases[] = {
      {"flush_rules", [&] { return switch_.flush_rules(); }},
      {"disable", [&] { return switch_.disable(); }},
      {"flush_rules_if_held",
       [&] { return switch_.flush_rules_if_held().value_or(Status(Error{"pfctl not asked"})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kill_switch_active().store(false);
    tools_.set_state("pfctl", Json{{"enabled", false}, {"anchors", Json::object()}});
    fs::remove(file_);
    tools_.knob("pfctl.hold-enable");

    std::optional<Status> enabled;
    std::thread enabling([&] { enabled = switch_.enable(10808, {"203.0.113.7"}); });
    const bool loaded_first = eventually([&] { return anchors().contains(kAnchorName); });
    auto other = std::async(std::launch::async, c.other);
    // Taking turns, the other call waits for the held enable; without that it is done at once.
    other.wait_for(std::chrono::milliseconds(300));
    tools_.knob("pfctl.hold-enable", false);
    enabling.join();
    const Status flushed = other.get();

    ASSERT_TRUE(loaded_first) << "the enable never loaded the anchor";
    ASSERT_TRUE(enabled.has_value());
    EXPECT_TRUE(*enabled) << enabled->error();
    EXPECT_TRUE(flushed) << flushed.error();
    const bool loaded = anchors().contains(kAnchorName);
    EXPECT_EQ(kill_switch_active().load(), loaded) << "flag and pf disagree";
    EXPECT_EQ(fs::exists(file_), loaded) << "the file does not mark what is loaded";
    // The enable held the switch first, so the flush came after it.
    EXPECT_FALSE(loaded);
  }
}

// Entries go into pf's rule file as written; anything but an address, a CIDR block or a host
// name could add rules of its own.
TEST_F(KillSwitchTest, RefusesEntriesThatAreNotAddressesOrHostNames) {
  ASSERT_TRUE(switch_.enable(10808, {"203.0.113.7"}));
  const std::string before = read_file(file_);
  tools_.clear_trace();

  const char* refused[] = {"203.0.113.7\npass out all", "203.0.113.7 ", " 203.0.113.7", "any",
                           "all", "en0", "<blocked>", "203.0.113.7/33", "2001:db8::/129",
                           "10.0.0.0/+8", "1.2.3", "1.2.3.4; pass", "-bad.example.com",
                           "bad-.example.com", "a..example.com", "example.com\r",
                           "host.example.123", "ex_ample.com", "1.2.3.4 port 22", "{ 1.2.3.4 }",
                           // Blocks that cover every address would let everything out.
                           "0.0.0.0/0", "::/0", "203.0.113.0/0", "0.0.0.0/00", "2001:db8::/000"};
  for (const char* entry : refused) {
    auto done = switch_.enable(10808, {"198.51.100.1", entry});
    ASSERT_FALSE(done) << entry;
    EXPECT_THAT(done.error(),
                StartsWith("Kill Switch 地址无效（只接受 IP 地址、CIDR 网段或主机名）: \""));
    EXPECT_THAT(done.error(), ::testing::Not(::testing::HasSubstr("\n"))) << "the entry is quoted";
  }
  EXPECT_EQ(
      switch_.enable(10808, {"203.0.113.7\npass out all"}).error(),
      "Kill Switch 地址无效（只接受 IP 地址、CIDR 网段或主机名）: \"203.0.113.7\\npass out all\"");
  EXPECT_TRUE(pfctl_calls().empty()) << "pfctl ran for a refused list";
  EXPECT_EQ(read_file(file_), before) << "the active rules were touched";
  EXPECT_TRUE(kill_switch_active().load()) << "a refused list must leave the active switch on";

  const std::vector<std::string> accepted = {
      "203.0.113.7",        "2001:db8::1",        "::ffff:1.2.3.4",
      "198.51.100.0/24",    "2001:db8::/32",      "0.0.0.0/1",
      "node-1.example.com", "XN--80AK6AA92E.com", ""};
  auto done = switch_.enable(10808, accepted);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(file_), kill_switch_rules(accepted));
}

}  // namespace
}  // namespace quorvane::tunnel
