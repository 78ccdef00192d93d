// Health probes, the circuit breaker and the choice of the API base URL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "service/endpoint_manager.h"
#include "support/service/service_test_util.h"

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::FakeClock;
using quorvane::testing::PlainRoute;
using quorvane::testing::ScratchDir;
using quorvane::testing::ServiceStandin;
using quorvane::testing::settings_for;
using ::testing::ElementsAre;

ServiceSettings offline_settings() {
  ServiceSettings s;
  s.web_host = "svc.test";
  return s;
}

// dir_ and clock_ are declared before m_, so they are constructed before the initializer list uses
// them.
class CircuitTest : public ::testing::Test {
 protected:
  CircuitTest() : m_(dir_.cache(), offline_settings(), clock_.fn()) {}

  // Installs the list (the default svc.test entry is appended by the merge).
  void use(const std::vector<ApiEndpoint>& list) { m_.merge_remote_endpoints(list); }
  // The lookup throws for an absent URL, so a missing entry ends the test instead of leaving a
  // dangling reference.
  const EndpointHealth& entry(const std::string& url) {
    for (const auto& e : m_.endpoints()) {
      if (e.url == url) return e;
    }
    throw std::runtime_error("no entry " + url);
  }

  ScratchDir dir_;
  FakeClock clock_;
  EndpointManager m_;
};

// Both entries tie on region and priority, so "a" wins by list order. The threshold is three
// failures: "a" is still chosen before each of the first three reports, and the third report opens
// it.
TEST_F(CircuitTest, ThreeReportsOpenTheCircuitAndTheNextBaseIsChosen) {
  use({{"https://a", "global", 0}, {"https://b", "global", 0}});
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(m_.get_best_endpoint_url(), "https://a") << "after " << i - 1 << " reports";
    m_.record_failure("https://a");
  }
  EXPECT_EQ(entry("https://a").state, CircuitState::kOpen);
  EXPECT_EQ(m_.get_best_endpoint_url(), "https://b");
}

// The open pause lasts 30 s from the last failure. At 29.999 s the entry is still open, and at
// exactly 30 s choosing the best URL turns it half-open and returns it.
TEST_F(CircuitTest, AnOpenEntryTurnsHalfOpenAfterThirtySecondsAndOneFailureReopensIt) {
  use({{"https://a", "global", 0}, {"https://b", "global", 0}});
  for (int i = 0; i < 3; ++i) m_.record_failure("https://a");

  clock_.now += 29s + 999ms;
  EXPECT_EQ(m_.get_best_endpoint_url(), "https://b");
  EXPECT_EQ(entry("https://a").state, CircuitState::kOpen);

  clock_.now += 1ms;  // 30 s since the last failure
  EXPECT_EQ(m_.get_best_endpoint_url(), "https://a");
  EXPECT_EQ(entry("https://a").state, CircuitState::kHalfOpen);
  // Being chosen again does not close it; only a successful probe would.
  EXPECT_EQ(m_.get_best_endpoint_url(), "https://a");
  EXPECT_EQ(entry("https://a").state, CircuitState::kHalfOpen);

  // One failure re-opens it at once and the pause starts again.
  m_.record_failure("https://a");
  EXPECT_EQ(entry("https://a").state, CircuitState::kOpen);
  clock_.now += 29s;
  EXPECT_EQ(m_.get_best_endpoint_url(), "https://b");
}

// The failure count does not reset when the entry turns half-open. It continues from 3 to 4, and
// the first failure reopens the entry regardless of that count.
TEST_F(CircuitTest, AHalfOpenEntryReopensOnItsFirstFailureWhateverItsCount) {
  use({{"https://a", "global", 0}});
  for (int i = 0; i < 3; ++i) m_.record_failure("https://a");
  clock_.now += 30s;
  // get_best_endpoint_url returns an optional, so this checks that some base was chosen before
  // looking at the state.
  ASSERT_TRUE(m_.get_best_endpoint_url().has_value());
  ASSERT_EQ(entry("https://a").state, CircuitState::kHalfOpen);
  // A probe pass that fails counts like a report; here a report keeps the latency.
  m_.record_failure("https://a");
  EXPECT_EQ(entry("https://a").state, CircuitState::kOpen);
  EXPECT_EQ(entry("https://a").consecutive_failures, 4u);
}

// The default entry is the only one here. Once it is open there is no closed candidate left, and
// it is still returned instead of nothing.
TEST_F(CircuitTest, WhenEveryEntryIsOpenTheBestOfAllIsStillReturned) {
  for (int i = 0; i < 3; ++i) m_.record_failure("https://svc.test/api/v1");
  ASSERT_EQ(m_.endpoints().front().state, CircuitState::kOpen);
  EXPECT_EQ(m_.get_best_endpoint_url(), "https://svc.test/api/v1");
}

// Failures are matched by exact URL text, so a trailing slash or different letter case finds no
// entry.
TEST_F(CircuitTest, ReportsForUnknownUrlsChangeNothing) {
  use({{"https://a/api/v1", "global", 0}});
  m_.record_failure("https://a/api/v1/");
  m_.record_failure("HTTPS://A/api/v1");
  EXPECT_EQ(entry("https://a/api/v1").consecutive_failures, 0u);
}

// The ordering puts the preferred region first, then the lower priority number, then the lower
// latency, with measured entries before unmeasured ones. For example, "c" (cn, priority 9, 500 ms)
// beats "g" (global, priority 1, 5 ms) when the preferred region is cn.
TEST(BaseChoiceTest, RegionThenPriorityThenLatencyWithAStableOrder) {
  auto e = [](std::string url, std::string region, int priority,
              std::optional<std::uint64_t> latency) {
    EndpointHealth h;
    h.url = std::move(url);
    h.region = std::move(region);
    // The cast narrows to the 8-bit priority range that the cache loader enforces (0 to 255).
    h.priority = static_cast<std::uint8_t>(priority);
    h.latency_ms = latency;
    return h;
  };
  struct Case {
    const char* name;
    std::vector<EndpointHealth> list;
    bool china;
    std::string best;
  };
  const Case cases[] = {
      {"china prefers cn over a better priority",
       {e("g", "global", 1, 5), e("c", "cn", 9, 500)},
       true,
       "c"},
      {"global prefers global", {e("c", "cn", 0, 1), e("g", "global", 9, 900)}, false, "g"},
      {"region text compares exactly", {e("C", "CN", 0, 1), e("c", "cn", 5, 1)}, true, "c"},
      {"then priority", {e("p2", "global", 2, 1), e("p1", "global", 1, 900)}, false, "p1"},
      {"then latency", {e("slow", "global", 1, 90), e("fast", "global", 1, 10)}, false, "fast"},
      {"measured before unmeasured",
       {e("none", "global", 1, std::nullopt), e("some", "global", 1, 4000)},
       false,
       "some"},
      {"ties keep list order",
       {e("first", "global", 1, 7), e("second", "global", 1, 7)},
       false,
       "first"},
      {"ties without latency keep list order",
       {e("first", "global", 1, {}), e("second", "global", 1, {})},
       false,
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The indices are sorted instead of the entries, so the winner is found as the front index.
    // For equal candidates the comparator must return false, and stable_sort then keeps the
    // earlier index first.
    std::vector<size_t> order(c.list.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      // The preferred region passed in is "cn" when the network is in China and "global"
      // otherwise.
      return compare_endpoint_candidates(c.list[a], c.list[b], c.china ? "cn" : "global");
    });
    EXPECT_EQ(c.list[order.front()].url, c.best);
  }
}

// The China flag switches the preferred region. That alone moves the choice to "c" despite its
// priority of 9.
TEST_F(CircuitTest, TheChoiceUsesTheDetectedRegion) {
  use({{"https://g", "global", 1}, {"https://c", "cn", 9}});
  EXPECT_EQ(m_.get_best_endpoint_url(), "https://g");
  m_.set_china_network(true);
  EXPECT_EQ(m_.get_best_endpoint_url(), "https://c");
}

// dump() gives compact JSON in this key order. An unmeasured latency becomes null, and the states
// are written as "half_open" and "open".
TEST(EndpointStatusTest, JsonFormWithNullLatency) {
  EndpointHealth h;
  h.url = "https://a";
  h.region = "cn";
  h.priority = 3;
  h.state = CircuitState::kHalfOpen;
  h.consecutive_failures = 4;
  EXPECT_EQ(
      to_json(to_endpoint_status(h)).dump(),
      R"({"url":"https://a","region":"cn","priority":3,"state":"half_open","latency_ms":null,)"
      R"("consecutive_failures":4})");
  h.latency_ms = 12;
  h.state = CircuitState::kOpen;
  EXPECT_EQ(to_json(to_endpoint_status(h))["latency_ms"], 12);
  EXPECT_EQ(to_json(to_endpoint_status(h))["state"], "open");
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.start()); }
  void TearDown() override { standin_.stop(); }

  ServiceStandin standin_;
  ScratchDir dir_;
  FakeClock clock_;
};

// The four merged entries are followed by the appended default, five in all. Any 2xx status counts
// as success: /ok204 answers 204 after 50 ms, so its latency is at least 50.
TEST_F(ProbeTest, ASuccessClosesAndMeasuresAFailureCountsAndClearsTheLatency) {
  EndpointManager m(dir_.cache(), settings_for(standin_), clock_.fn());
  m.merge_remote_endpoints({{standin_.api_base("/ok204"), "global", 1},
                            {standin_.api_base("/down"), "global", 1},
                            {"https://127.0.0.1:1/api/v1", "global", 1},
                            {"no url", "global", 1}});
  standin_.set_health("/ok204", PlainRoute{204, 50ms});
  standin_.set_health("/down", PlainRoute{503, {}});
  // /down answers 503, port 1 cannot be reached, and "no url" cannot be parsed. Each counts one
  // failure, clears its latency and stamps the clock time, and stays closed because one is below
  // the threshold of three.
  m.probe_all();  // the default base answers 200
  const auto& e = m.endpoints();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_TRUE(e[0].latency_ms.has_value());
  EXPECT_GE(*e[0].latency_ms, 50u);
  for (size_t i : {1, 2, 3}) {
    EXPECT_FALSE(e[i].latency_ms.has_value()) << e[i].url;
    EXPECT_EQ(e[i].consecutive_failures, 1u) << e[i].url;
    EXPECT_EQ(e[i].last_failure, clock_.now) << e[i].url;
    EXPECT_EQ(e[i].state, CircuitState::kClosed) << e[i].url;
  }
  EXPECT_TRUE(e[4].latency_ms.has_value());

  // Two more failing passes open /down; a later success closes it again.
  m.probe_all();
  m.probe_all();
  EXPECT_EQ(m.endpoints()[1].state, CircuitState::kOpen);
  standin_.set_health("/down", PlainRoute{200, {}});
  // A single successful probe closes even an open entry, resets its count and clears its last
  // failure time.
  m.probe_all();
  EXPECT_EQ(m.endpoints()[1].state, CircuitState::kClosed);
  EXPECT_EQ(m.endpoints()[1].consecutive_failures, 0u);
  EXPECT_FALSE(m.endpoints()[1].last_failure.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_.cache())) << "every pass saves the cache";
}

// A probe's latency includes a full handshake every time, so that the bases compare; the
// service's answers (here the release policy) resume the TLS session of the last one.
TEST_F(ProbeTest, ProbesShakeHandsInFullWhileTheServicesAnswersResume) {
  EndpointManager m(dir_.cache(), settings_for(standin_), clock_.fn());
  standin_.clear_requests();
  // Only the default base is probed here, so each pass sends one health request followed by one
  // release request. The first release request has no earlier session to resume, and the second
  // one does.
  for (int pass = 0; pass < 2; ++pass) {
    m.probe_all();
    (void)m.check_platform_version("1.0.13");  // its verdict plays no part here
  }
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& r : standin_.requests()) seen.emplace_back(r.path, r.tls_resumed);
  const std::string health = "/api/v1/health", release = "/api/v1/client/app-release";
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {health, false}, {release, false}, {health, false}, {release, true}}));
}

TEST_F(ProbeTest, TheStatusDecidesEvenWhenTheBodyNeverComes) {
  EndpointManager m(dir_.cache(), settings_for(standin_), clock_.fn());
  m.merge_remote_endpoints({{standin_.api_base("/stalled"), "global", 1}});
  // The body would come only after the probe's 5 s limit.
  standin_.set_health("/stalled", PlainRoute{200, {}, 7s});
  m.probe_all();
  const auto& stalled = m.endpoints()[0];
  ASSERT_EQ(stalled.url, standin_.api_base("/stalled"));
  EXPECT_TRUE(stalled.latency_ms.has_value());
  EXPECT_EQ(stalled.state, CircuitState::kClosed);
  EXPECT_EQ(stalled.consecutive_failures, 0u);
}

// A reported failure keeps the measured latency and only raises the count. A failing probe, by
// contrast, clears the latency.
TEST_F(ProbeTest, AFailureReportKeepsTheMeasuredLatency) {
  EndpointManager m(dir_.cache(), settings_for(standin_), clock_.fn());
  m.probe_all();
  ASSERT_TRUE(m.endpoints()[0].latency_ms.has_value());
  // With no merge, the default base is the only entry, at index 0.
  m.record_failure(standin_.api_base());
  EXPECT_TRUE(m.endpoints()[0].latency_ms.has_value());
  EXPECT_EQ(m.endpoints()[0].consecutive_failures, 1u);
}

// Each health route takes 1 s to answer. A peak of 21 requests in flight shows that the probes run
// concurrently rather than one after another.
TEST_F(ProbeTest, TwentySlowEndpointsAreProbedAtTheSameTime) {
  EndpointManager m(dir_.cache(), settings_for(standin_), clock_.fn());
  std::vector<ApiEndpoint> list;
  for (int i = 0; i < 20; ++i) {
    const std::string prefix = "/slow" + std::to_string(i);
    standin_.set_health(prefix, PlainRoute{200, 1s});
    list.push_back({standin_.api_base(prefix), "global", 1});
  }
  // The default base is already in the list, so the merge does not append it a second time, and
  // the count stays at 21.
  list.push_back({standin_.api_base(), "global", 1});
  // The empty prefix is the default base's own route, which is made slow like the others.
  standin_.set_health("", PlainRoute{200, 1s});
  m.merge_remote_endpoints(list);
  ASSERT_EQ(m.endpoints().size(), 21u);

  m.probe_all();

  EXPECT_EQ(standin_.peak_health_in_flight(), 21) << "every probe was in flight at once";
  for (const auto& e : m.endpoints()) {
    ASSERT_TRUE(e.latency_ms.has_value()) << e.url;
    EXPECT_GE(*e.latency_ms, 1000u) << e.url;
  }
}

}  // namespace
}  // namespace quorvane::service
