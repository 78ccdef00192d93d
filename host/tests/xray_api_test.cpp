/*
 * Tests how the host reads traffic counters from the core's API and changes outbounds through it.
 * Pure parsers (sum_traffic_stats, api_port_of) are checked on literal JSON. get_xray_stats and
 * apply_relay_delta are checked against a core started from the test installation. CoreApiTest
 * picks SOCKS and API ports, starts the core, waits until both accept, and clears the tool trace.
 * api_calls then shows only the client calls the code under test made, and outbounds lists the
 * core's tags through the same client program. Some tests steer the core's behaviour with
 * environment variables set through ScopedEnv.
 */
#include "tunnel/xray_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "tunnel/xray.h"
#include "tunnel_fixtures.h"

namespace quorvane::tunnel {
namespace {

using namespace quorvane::testing_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(TrafficStats, SummingRules) {
  // Case 2 shows the rule: a name containing "uplink" counts as upload, even
  // "uplink-and-downlink", so 1 + 2 + 8 gives 11, while downlink gets only 4. Values may be JSON
  // numbers or digit strings, with a leading "+" allowed. Negative, fractional, empty, null or
  // missing values, missing or non-string names, and values past the 64-bit range are skipped. The
  // exact maximum 18446744073709551615 is kept.
  struct Case {
    const char* output;
    std::uint64_t upload, download;
  } cases[] = {
      {R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":"100"},
                   {"name":"outbound>>>proxy>>>traffic>>>downlink","value":250},
                   {"name":"x","value":"7"}]})",
       100, 250},
      // inbound, outbound and user counters all count
      {R"({"stat":[{"name":"inbound>>>socks>>>traffic>>>uplink","value":1},
                   {"name":"user>>>a@b>>>traffic>>>uplink","value":2},
                   {"name":"outbound>>>p>>>traffic>>>downlink","value":4},
                   {"name":"uplink-and-downlink","value":8}]})",
       11, 4},
      {R"({"stat":[{"name":"up uplink","value":"+42"},{"name":"uplink","value":"-5"},
                   {"name":"uplink","value":"1.5"},{"name":"uplink","value":""},
                   {"name":"uplink","value":"+"},{"name":"uplink","value":2.5},
                   {"name":"uplink","value":-3},{"name":"uplink","value":null},{"name":"uplink"},
                   {"value":9},{"name":7,"value":9},{"name":"uplink","value":"18446744073709551616"},
                   {"name":"downlink","value":"18446744073709551615"}]})",
       42, 18446744073709551615u},
      {R"({"stat":[]})", 0, 0},
      {R"({"other":[{"name":"uplink","value":5}]})", 0, 0},
      {R"({"stat":{"name":"uplink","value":5}})", 0, 0},
      {"not json", 0, 0},
      {"", 0, 0},
  };
  // Bad JSON, a missing "stat" key and a non-array "stat" all give zeros instead of an error.
  for (const auto& c : cases) {
    const TrafficSums sums = sum_traffic_stats(c.output);
    EXPECT_EQ(sums.upload, c.upload) << c.output;
    EXPECT_EQ(sums.download, c.download) << c.output;
  }
  // format_stats produces the JSON shape that get_xray_stats returns.
  EXPECT_EQ(format_stats({100, 250}), R"({"upload":100,"download":250})");
}

TEST(ApiAddress, FirstApiInboundDecides) {
  // Only the first inbound tagged exactly "api" is read. In case 2 its port 70000 is out of range,
  // so the result falls back to 10085 even though a later api inbound has a valid port. String,
  // negative, fractional or missing ports, an upper-case tag, non-array inbounds and bad JSON also
  // give 10085.
  struct Case {
    const char* config;
    std::uint16_t port;
  } cases[] = {
      {R"({"inbounds":[{"tag":"socks","port":1080},{"tag":"api","port":10090}]})", 10090},
      {R"({"inbounds":[{"tag":"api","port":70000},{"tag":"api","port":10091}]})", 10085},
      {R"({"inbounds":[{"tag":"api","port":"10090"}]})", 10085},
      {R"({"inbounds":[{"tag":"api","port":-1}]})", 10085},
      {R"({"inbounds":[{"tag":"api","port":10090.5}]})", 10085},
      {R"({"inbounds":[{"tag":"api"}]})", 10085},
      {R"({"inbounds":[{"tag":"API","port":10090}]})", 10085},
      {R"({"inbounds":{}})", 10085},
      {"not json", 10085},
  };
  for (const auto& c : cases) EXPECT_EQ(api_port_of(c.config), c.port) << c.config;

  CoreInstall install;
  // With no stored config.json the default port is used.
  EXPECT_EQ(xray_api_addr(install.places()), "127.0.0.1:10085") << "no stored file";
  fs::create_directories(install.config_dir());
  // The third argument of core_config is the API port, so the stored file moves the address to
  // 10123.
  write_file(install.config_dir() / "config.json", core_config(1, 2, 10123));
  EXPECT_EQ(xray_api_addr(install.places()), "127.0.0.1:10123");
}

// A running stand-in core with an echo server behind its SOCKS inbound.
class CoreApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The middle port is a free one nobody uses.
    auto started = start_xray(install_.places(), core_config(socks_, free_port(), api_));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually([&] { return port_accepts(api_) && port_accepts(socks_); }));
    // Clears the calls made while starting, so tests see only what their own code triggers.
    tools_.clear_trace();
  }
  // Stopping must succeed, even for tests that already stopped the core.
  void TearDown() override { ASSERT_TRUE(stop_xray()); }

  // The outbound tags the core holds now.
  std::vector<std::string> outbounds() {
    auto listed =
        support::run_process(install_.core_path().string(),
                             {"api", "lso", "--server=127.0.0.1:" + std::to_string(api_)});
    EXPECT_TRUE(listed && listed->success());
    std::vector<std::string> tags;
    std::istringstream lines(listed ? listed->std_out : "");
    for (std::string tag; std::getline(lines, tag);) tags.push_back(tag);
    return tags;
  }

  // Calls the host made to the core's API client, as "<command> <last argument>" (the tests'
  // own listings left out).
  std::vector<std::string> api_calls() {
    std::vector<std::string> calls;
    for (const auto& argv : tools_.trace()) {
      // argv[1] is "api" and argv[2] is the command. "lso" is skipped because outbounds() issues
      // it itself.
      if (argv.size() >= 3 && argv[1] == "api" && argv[2] != "lso") {
        // The last argument is the tag for removals and the JSON file path for additions.
        calls.push_back(argv[2] + " " + argv.back());
      }
    }
    return calls;
  }

  StandinTools tools_;
  CoreInstall install_;
  // Both ports are chosen when the fixture is constructed, before SetUp starts the core.
  std::uint16_t socks_ = free_port();
  std::uint16_t api_ = free_port();
};

TEST_F(CoreApiTest, StatsCountTheBytesThatCrossedTheTunnel) {
  LoopbackServer echo_server(&echo);
  // 3000 bytes are sent through SOCKS and echoed back, so both counters should reach 3000.
  const int tunnel = socks5_connect(socks_, echo_server.port());
  ASSERT_GE(tunnel, 0);
  const std::string payload(3000, 'q');
  ASSERT_EQ(::send(tunnel, payload.data(), payload.size(), 0),
            static_cast<ssize_t>(payload.size()));
  std::string back(payload.size(), '\0');
  ASSERT_EQ(::recv(tunnel, back.data(), back.size(), MSG_WAITALL),
            static_cast<ssize_t>(back.size()));
  ::close(tunnel);

  std::string stats;
  // Polls because the counters can lag behind the traffic. The loop ends at the first non-zero
  // answer.
  ASSERT_TRUE(eventually([&] {
    auto got = get_xray_stats(install_.places());
    // An error text is kept too, so a timeout prints what the last query returned.
    stats = got ? *got : got.error();
    return stats != kZeroStats;
  })) << stats;
  EXPECT_EQ(stats, R"({"upload":3000,"download":3000})");
}

TEST_F(CoreApiTest, StatsQueryOutcomes) {
  TempDir outputs;
  // A name holding an invalid UTF-8 byte makes the parse fail with an error. Plain non-JSON output
  // gives zeros. Each block sets QUORVANE_XRAY_STATS_OUTPUT to one of these files, and ScopedEnv
  // restores it when the block ends.
  write_file(outputs.path() / "bad-utf8", "{\"stat\":[{\"name\":\"uplink\xff\",\"value\":1}]}");
  write_file(outputs.path() / "not-json", "stats unavailable");
  write_file(
      outputs.path() / "strings",
      R"({"stat":[{"name":"a>>>uplink","value":"100"},{"name":"b>>>downlink","value":250}]})");

  {
    ScopedEnv output("QUORVANE_XRAY_STATS_OUTPUT", (outputs.path() / "bad-utf8").string());
    EXPECT_THAT(get_xray_stats(install_.places()).error(), StartsWith("解析输出失败: "));
  }
  {
    ScopedEnv output("QUORVANE_XRAY_STATS_OUTPUT", (outputs.path() / "not-json").string());
    EXPECT_EQ(*get_xray_stats(install_.places()), kZeroStats);
  }
  {
    ScopedEnv output("QUORVANE_XRAY_STATS_OUTPUT", (outputs.path() / "strings").string());
    EXPECT_EQ(*get_xray_stats(install_.places()), R"({"upload":100,"download":250})");
  }
  // The stored configuration names an API port where nothing listens: the query fails.
  write_file(install_.config_dir() / "config.json", core_config(1, 2, free_port()));
  // An API port with no listener gives zeros, not an error.
  EXPECT_EQ(*get_xray_stats(install_.places()), kZeroStats);
}

TEST_F(CoreApiTest, NoCoreMeansZerosWithoutAsking) {
  // With the core stopped, stats come back as zeros and the API client is never run.
  ASSERT_TRUE(stop_xray());
  EXPECT_EQ(*get_xray_stats(install_.places()), kZeroStats);
  EXPECT_TRUE(api_calls().empty());
}

TEST_F(CoreApiTest, EmptyDeltaRunsNothing) {
  // Empty removal and addition lists make no client call.
  auto done = apply_relay_delta(install_.places(), "[]", "[]");
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(api_calls().empty());
}

TEST_F(CoreApiTest, RemovalFailuresGoToStandardErrorAndTheDeltaGoesOn) {
  ::testing::internal::CaptureStderr();
  // The removal of "ghost" fails and is only logged to standard error. The removal of "direct"
  // succeeds silently, and relay-a is still added, leaving proxy and relay-a.
  auto done = apply_relay_delta(install_.places(), R"(["ghost","direct"])",
                                R"([{"tag":"relay-a","protocol":"freedom"}])");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  EXPECT_THAT(err, HasSubstr("rmo ghost 返回非零: not enough information for making a decision: "
                             "handler not found: ghost \n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("direct")));
  EXPECT_EQ(outbounds(), (std::vector<std::string>{"proxy", "relay-a"}));
}

TEST_F(CoreApiTest, SecondAddFailingStopsTheDelta) {
  // Set before the core starts: its API refuses this tag.
  ASSERT_TRUE(stop_xray());
  // The variable must be set before the core starts because the core reads it when it starts.
  ScopedEnv refuse("QUORVANE_XRAY_REFUSE_ADD", "relay-b");
  ASSERT_TRUE(start_xray(install_.places(), core_config(socks_, free_port(), api_)));
  ASSERT_TRUE(eventually([&] { return port_accepts(api_); }));
  tools_.clear_trace();

  auto done = apply_relay_delta(
      install_.places(), "[]",
      R"([{"tag":"relay-a","protocol":"freedom"},{"tag":"relay-b","protocol":"freedom"},
          {"tag":"relay-c","protocol":"freedom"}])");
  ASSERT_FALSE(done);
  // "#1" is the zero-based position of relay-b in the addition list. relay-a stays added, and
  // relay-c is never tried.
  EXPECT_EQ(done.error(), "ado outbound #1 返回非零: failed to add outbound: refused: relay-b ");
  EXPECT_EQ(outbounds(), (std::vector<std::string>{"proxy", "direct", "relay-a"}));
  const std::string dir = install_.config_dir().string();
  // Each addition goes through its own relay-delta-add-N.json file in the config folder.
  EXPECT_EQ(api_calls(), (std::vector<std::string>{"ado " + dir + "/relay-delta-add-0.json",
                                                   "ado " + dir + "/relay-delta-add-1.json"}))
      << "the third outbound must never be tried";
  // Those files are removed even when an addition fails, leaving only config.json.
  for (const auto& entry : fs::directory_iterator(install_.config_dir())) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
  }
}

TEST_F(CoreApiTest, MalformedDeltaRunsNothing) {
  // Both lists are parsed before any call is made. The last two cases have a valid removal list,
  // yet "direct" is still present afterwards.
  struct Case {
    const char* remove;
    const char* add;
    const char* prefix;
  } cases[] = {
      {R"(["a",1])", "[]", "解析 remove_tags 失败: "},
      {R"({"a":1})", "[]", "解析 remove_tags 失败: "},
      {"[", "[]", "解析 remove_tags 失败: "},
      {R"(["direct"])", R"({"tag":"x"})", "解析 add_outbounds 失败: "},
      {R"(["direct"])", "nope", "解析 add_outbounds 失败: "},
  };
  for (const auto& c : cases) {
    auto done = apply_relay_delta(install_.places(), c.remove, c.add);
    ASSERT_FALSE(done) << c.remove << " / " << c.add;
    EXPECT_THAT(done.error(), StartsWith(c.prefix));
  }
  EXPECT_TRUE(api_calls().empty());
  EXPECT_EQ(outbounds(), (std::vector<std::string>{"proxy", "direct"}));
}

TEST(RelayDelta, AddWithoutACoreFailsWithTheClientsText) {
  StandinTools tools;
  CoreInstall install;
  // An API port nothing listens on: the default one may be another test's or application's.
  const std::string api = std::to_string(free_port());
  write_file(install.config_dir() / "config.json",
             R"({"inbounds":[{"tag":"api","listen":"127.0.0.1","port":)" + api + "}]}");
  ::testing::internal::CaptureStderr();
  // The removal failure goes only to standard error. The addition failure becomes the returned
  // error.
  auto done = apply_relay_delta(install.places(), R"(["old"])", R"([{"tag":"new"}])");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(),
              StartsWith("ado outbound #0 返回非零: failed to dial 127.0.0.1:" + api));
  EXPECT_THAT(err, StartsWith("rmo old 返回非零: failed to dial 127.0.0.1:" + api));
  // The temporary addition file is removed even though the call failed.
  EXPECT_FALSE(fs::exists(install.config_dir() / "relay-delta-add-0.json"));
}

}  // namespace
}  // namespace quorvane::tunnel
