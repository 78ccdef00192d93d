// The stand-in core's routing: the matcher over the shapes the assembly writes, and the running
// stand-in counting each connection on the outbound its rules pick.
#include <gtest/gtest.h>

#include "routing.h"
#include "support/process.h"
#include "tunnel/xray.h"
#include "tunnel_fixtures.h"

namespace quorvane::standin::xray {
namespace {

namespace ts = quorvane::testing_support;

// The resolver the tables see, counting its lookups.
struct FakeDns {
  std::map<std::string, std::vector<std::string>> names = {
      {"intranet.example", {"10.1.2.3"}},
      {"public.example", {"8.8.8.8"}},
      {"matched.example", {"10.9.9.9"}},
      {"v6.example", {"2606:4700::1111", "fd00::5"}},
  };
  // Counts every call to the resolver, including names it does not know, so a test can prove
  // whether routing resolved at all.
  int lookups = 0;

  // The lambda captures this, so a FakeDns must outlive every route call that uses its resolver;
  // each test case builds a fresh one for that reason. An unknown name yields an empty list, which
  // no ip rule can match.
  Resolver resolver() {
    return [this](const std::string& name) {
      ++lookups;
      auto it = names.find(name);
      return it == names.end() ? std::vector<std::string>{} : it->second;
    };
  }
};

// A config that fails to load is recorded as a non-fatal failure, and a default Router is returned
// so the remaining cases in a loop still run and report.
Router router_of(const std::string& routing) {
  auto router = Router::from_config(Json::parse(routing));
  EXPECT_TRUE(router) << routing << ": " << router.error();
  return router ? std::move(router).value() : Router{};
}

// Balancer chooser that picks candidate 0 whatever count it is given.
const Chooser kFirst = [](std::size_t) { return std::size_t{0}; };

// Each case is wrapped into a single rule that targets "hit", and routing is offered {"miss",
// "hit"}. A non-matching rule therefore falls through to the first outbound, "miss".
TEST(StandinRouting, EachConditionShape) {
  struct Case {
    const char* rule;  // conditions only; the rule sends to "hit"
    const char* host;
    int port;
    const char* inbound;
    bool matches;
  } cases[] = {
      {R"("domain":["full:example.com"])", "example.com", 80, "socks", true},
      {R"("domain":["full:example.com"])", "www.example.com", 80, "socks", false},
      {R"("domain":["full:EXAMPLE.com"])", "Example.COM", 80, "socks", true},
      {R"("domain":["domain:example.com"])", "example.com", 80, "socks", true},
      {R"("domain":["domain:example.com"])", "a.b.example.com", 80, "socks", true},
      {R"("domain":["domain:example.com"])", "notexample.com", 80, "socks", false},
      {R"("domain":["domain:example.com"])", "example.com.cn", 80, "socks", false},
      {R"("domain":["keyword:tube"])", "www.youtube.com", 80, "socks", true},
      {R"("domain":["keyword:tube"])", "example.com", 80, "socks", false},
      {R"("domain":["google"])", "www.google.co.jp", 80, "socks", true},
      {R"("domain":["regexp:^ads?\\."])", "ad.example.com", 80, "socks", true},
      {R"("domain":["regexp:^ads?\\."])", "bad.example.com", 80, "socks", false},
      {R"("domain":["regexp:(?i)^CDN[.]example$"])", "cdn.example", 80, "socks", true},
      {R"("domain":["regexp:(?i)^CDN[.]example$"])", "cdn.example.org", 80, "socks", false},
      // lists from the core's data files never match
      {R"("domain":["geosite:cn"])", "baidu.com", 80, "socks", false},
      {R"("domain":["geosite:cn","domain:baidu.com"])", "www.baidu.com", 80, "socks", true},
      // a domain rule never matches an IP destination
      {R"("domain":["keyword:8"])", "8.8.8.8", 80, "socks", false},

      {R"("ip":["10.0.0.0/8"])", "10.200.1.1", 80, "socks", true},
      {R"("ip":["10.0.0.0/8"])", "11.0.0.1", 80, "socks", false},
      {R"("ip":["172.16.0.0/12"])", "172.31.255.255", 80, "socks", true},
      {R"("ip":["172.16.0.0/12"])", "172.32.0.1", 80, "socks", false},
      {R"("ip":["8.8.8.8"])", "8.8.8.8", 80, "socks", true},
      {R"("ip":["8.8.8.8"])", "8.8.4.4", 80, "socks", false},
      {R"("ip":["2001:db8::/32"])", "2001:db8:1::1", 80, "socks", true},
      {R"("ip":["2001:db8::/32"])", "2001:db9::1", 80, "socks", false},
      {R"("ip":["10.0.0.0/8"])", "::ffff:10.1.1.1", 80, "socks", true},
      {R"("ip":["0.0.0.0/0"])", "2001:db8::1", 80, "socks", false},
      {R"("ip":["geoip:private"])", "127.0.0.1", 80, "socks", true},
      {R"("ip":["geoip:private"])", "10.1.2.3", 80, "socks", true},
      {R"("ip":["geoip:private"])", "172.20.0.1", 80, "socks", true},
      {R"("ip":["geoip:private"])", "192.168.1.1", 80, "socks", true},
      {R"("ip":["geoip:private"])", "169.254.10.1", 80, "socks", true},
      {R"("ip":["geoip:private"])", "100.64.0.1", 80, "socks", true},
      {R"("ip":["geoip:private"])", "::1", 80, "socks", true},
      {R"("ip":["geoip:private"])", "fd12::1", 80, "socks", true},
      {R"("ip":["geoip:private"])", "fe80::1", 80, "socks", true},
      {R"("ip":["geoip:private"])", "172.32.0.1", 80, "socks", false},
      {R"("ip":["geoip:private"])", "8.8.8.8", 80, "socks", false},
      {R"("ip":["geoip:private"])", "2606:4700::1111", 80, "socks", false},
      {R"("ip":["geoip:cn"])", "114.114.114.114", 80, "socks", false},

      {R"("port":443)", "example.com", 443, "socks", true},
      {R"("port":443)", "example.com", 444, "socks", false},
      {R"("port":"1000-2000, 53")", "example.com", 53, "socks", true},
      {R"("port":"1000-2000, 53")", "example.com", 1500, "socks", true},
      {R"("port":"1000-2000, 53")", "example.com", 2001, "socks", false},
      {R"("network":"tcp,udp")", "example.com", 80, "socks", true},
      {R"("network":"udp")", "example.com", 80, "socks", false},
      {R"("network":["tcp"])", "example.com", 80, "socks", true},
      {R"("inboundTag":["socks-lan","http-lan"])", "example.com", 80, "http-lan", true},
      {R"("inboundTag":["socks-lan","http-lan"])", "example.com", 80, "socks", false},
      // conditions the stand-in cannot evaluate
      {R"("protocol":["http"])", "example.com", 80, "socks", false},
      {R"("network":"tcp","source":["127.0.0.1"])", "example.com", 80, "socks", false},
      // every condition must hold
      {R"("domain":["domain:example.com"],"port":"443")", "example.com", 443, "socks", true},
      {R"("domain":["domain:example.com"],"port":"443")", "example.com", 80, "socks", false},
  };
  // For the case "port":443 the text becomes
  // {"rules":[{"type":"field","port":443,"outboundTag":"hit"}]}.
  for (const auto& c : cases) {
    const std::string routing =
        std::string(R"({"rules":[{"type":"field",)") + c.rule + R"(,"outboundTag":"hit"}]})";
    FakeDns dns;
    const auto picked = router_of(routing).route({c.host, c.port, c.inbound}, {"miss", "hit"},
                                                 dns.resolver(), kFirst);
    EXPECT_EQ(picked, c.matches ? "hit" : "miss") << c.rule << " / " << c.host << ":" << c.port;
    // No domainStrategy is written here, so a domain destination must be decided on its name
    // alone.
    EXPECT_EQ(dns.lookups, 0) << "the default strategy never resolves: " << c.rule;
  }
}

// A domain meets the ip rules only through resolution. The expected lookup counts show when each
// strategy resolves: never for AsIs or an absent strategy, after no rule matched for IPIfNonMatch,
// and at the first ip rule for IPOnDemand.
TEST(StandinRouting, DomainStrategyDecidesWhenADomainMeetsIpRules) {
  // An ip rule ahead of a domain rule, and no catch-all: the default outbound takes the rest.
  const std::string rules = R"("rules":[
      {"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
      {"type":"field","domain":["domain:matched.example"],"outboundTag":"proxy"},
      {"type":"field","ip":["8.0.0.0/8"],"outboundTag":"public"}])";
  struct Case {
    const char* strategy;
    const char* host;
    const char* expected;
    // Exact number of resolver calls the route must make, 0 or 1.
    int lookups;
  } cases[] = {
      {"", "intranet.example", "default", 0},
      {"AsIs", "intranet.example", "default", 0},
      {"AsIs", "matched.example", "proxy", 0},
      {"IPIfNonMatch", "matched.example", "proxy", 0},
      {"IPIfNonMatch", "intranet.example", "direct", 1},
      {"IPIfNonMatch", "public.example", "public", 1},
      {"IPIfNonMatch", "v6.example", "direct", 1},
      {"IPIfNonMatch", "unknown.example", "default", 1},
      {"IPIfNonMatch", "10.0.0.1", "direct", 0},
      {"IPOnDemand", "matched.example", "direct", 1},
      {"IPOnDemand", "public.example", "public", 1},
  };
  // An empty strategy writes no domainStrategy key at all, and the expectations treat that the
  // same as AsIs.
  for (const auto& c : cases) {
    const std::string strategy =
        *c.strategy ? std::string(R"("domainStrategy":")") + c.strategy + "\"," : "";
    FakeDns dns;
    const auto picked = router_of("{" + strategy + rules + "}")
                            .route({c.host, 443, "socks"}, {"default", "proxy", "direct", "public"},
                                   dns.resolver(), kFirst);
    EXPECT_EQ(picked, c.expected) << c.strategy << " / " << c.host;
    EXPECT_EQ(dns.lookups, c.lookups) << c.strategy << " / " << c.host;
  }
}

// Rules as the assembly writes them in relay mode (API rule, private bypass, video rule,
// mainland bypass, the template's rules with a static preset rule before the catch-all).
constexpr const char* kRelayRouting = R"({
  "domainStrategy": "IPIfNonMatch",
  "rules": [
    {"type":"field","inboundTag":["api"],"outboundTag":"api"},
    {"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
    {"type":"field","domain":["domain:youtube.com","domain:googlevideo.com"],
     "outboundTag":"youtube-out"},
    {"type":"field","domain":["geosite:cn"],"outboundTag":"direct"},
    {"type":"field","ip":["geoip:cn"],"outboundTag":"direct"},
    {"type":"field","domain":["geosite:category-ads-all","full:ads.example"],"outboundTag":"block"},
    {"type":"field","protocol":["bittorrent"],"outboundTag":"direct"},
    {"type":"field","ip":["geoip:telegram","91.108.4.0/22"],"balancerTag":"proxy-balancer"},
    {"type":"field","network":"tcp,udp","balancerTag":"proxy-balancer"}
  ],
  "balancers": [{"tag":"proxy-balancer","selector":["proxy-"],"strategy":{"type":"random"}}]
})";

// The chooser below records the candidate count and returns the last index. The balancer's
// "proxy-" selector picks proxy-7 and proxy-9 but neither relay node, so count is 2 and proxy-9
// wins.
TEST(StandinRouting, TargetsOfTheAssemblysRules) {
  const std::vector<std::string> all = {"proxy-7", "relay-7", "proxy-9", "relay-9",
                                        "direct",  "block",   "api",     "youtube-out"};
  const std::vector<std::string> no_video = {"proxy-7", "relay-7", "proxy-9", "relay-9", "direct"};
  const std::vector<std::string> no_nodes = {"direct", "block"};
  const std::vector<std::string> nothing;
  struct Case {
    const char* host;
    const char* inbound;
    // Refers to the vectors above, which outlive the cases array.
    const std::vector<std::string>& outbounds;
    // std::nullopt means route chose no outbound at all.
    std::optional<std::string> expected;
    std::size_t candidates;  // the balancer's choice, when it was asked
  } cases[] = {
      {"127.0.0.1", "socks", all, "direct", 0},
      {"192.168.1.20", "http-lan", all, "direct", 0},
      {"www.youtube.com", "socks", all, "youtube-out", 0},
      {"ads.example", "http", all, "block", 0},
      // a name the rules don't send elsewhere goes to the nodes before it is ever resolved
      {"localhost", "socks", all, "proxy-9", 2},
      {"8.8.8.8", "socks", all, "proxy-9", 2},
      {"91.108.4.7", "socks", all, "proxy-9", 2},
      {"api-client", "api", all, "api", 0},
      // the rule's outbound was removed: the connection goes nowhere
      {"www.youtube.com", "socks", no_video, std::nullopt, 0},
      // the balancer has no candidate left: the default outbound
      {"localhost", "socks", no_nodes, "direct", 0},
      {"localhost", "socks", nothing, std::nullopt, 0},
  };
  // Built once and shared by every case, which relies on route being callable on a const Router.
  const Router router = router_of(kRelayRouting);
  for (const auto& c : cases) {
    // Reset for each case; it stays 0 when the balancer is never consulted, as with an empty
    // candidate list.
    std::size_t asked = 0;
    FakeDns dns;
    const auto picked =
        router.route({c.host, 443, c.inbound}, c.outbounds, dns.resolver(), [&](std::size_t count) {
          asked = count;
          return count - 1;
        });
    EXPECT_EQ(picked, c.expected) << c.host << " from " << c.inbound;
    EXPECT_EQ(asked, c.candidates) << c.host << " from " << c.inbound;
    // Even under IPIfNonMatch nothing is resolved, because the final network rule matches every
    // connection before resolution would be needed.
    EXPECT_EQ(dns.lookups, 0) << c.host;
  }

  // A routing section of JSON null loads without error and yields a router with no rules.
  const Router none = router_of("null");
  FakeDns dns;
  EXPECT_EQ(none.route({"10.0.0.1", 80, "socks"}, {"proxy", "direct"}, dns.resolver(), kFirst),
            "proxy")
      << "without rules the first outbound carries everything";
}

// Each case is one malformed rule. The check is a substring search, so a short expectation such as
// "invalid port range" also accepts messages that append the offending value.
TEST(StandinRouting, RulesTheCoreRefuses) {
  struct Case {
    const char* rule;
    const char* error;
  } cases[] = {
      {R"({"ip":["10.0.0.0/8"]})", "neither outboundTag nor balancerTag"},
      {R"({"type":"field","outboundTag":"direct"})", "no effective fields"},
      {R"({"ip":["10.0.0.0/33"],"outboundTag":"direct"})",
       "invalid IP in routing rule: 10.0.0.0/33"},
      {R"({"ip":["10.0.0/8"],"outboundTag":"direct"})", "invalid IP in routing rule: 10.0.0/8"},
      {R"({"ip":["::/129"],"outboundTag":"direct"})", "invalid IP in routing rule: ::/129"},
      {R"({"ip":["10.0.0.0/"],"outboundTag":"direct"})", "invalid IP in routing rule"},
      {R"({"ip":[7],"outboundTag":"direct"})", "invalid ip list"},
      {R"({"domain":["regexp:("],"outboundTag":"direct"})", "invalid regexp in routing rule"},
      {R"({"domain":{"a":1},"outboundTag":"direct"})", "invalid domain list"},
      {R"({"port":"70000","outboundTag":"direct"})", "invalid port range in routing rule: 70000"},
      {R"({"port":"20-10","outboundTag":"direct"})", "invalid port range in routing rule: 20-10"},
      {R"({"port":"80,","outboundTag":"direct"})", "invalid port range"},
      {R"({"port":true,"outboundTag":"direct"})", "invalid port"},
      {R"({"network":7,"outboundTag":"direct"})", "invalid network"},
      {R"({"inboundTag":[1],"outboundTag":"direct"})", "invalid inboundTag"},
      {R"({"network":"tcp","outboundTag":7})", "type must be string"},
  };
  for (const auto& c : cases) {
    // Wraps the single rule as {"rules":[rule]}.
    auto router = Router::from_config(Json::parse(std::string(R"({"rules":[)") + c.rule + "]}"));
    ASSERT_FALSE(router) << c.rule;
    // For example, "20-10" is refused because the range is reversed, and "70000" because it lies
    // above 65535.
    EXPECT_NE(router.error().find(c.error), std::string::npos) << c.rule << ": " << router.error();
  }
}

// The running stand-in, stopped after each test whatever its outcome.
class StandinCore : public ::testing::Test {
 protected:
  // Runs after every test body, including one that failed an assertion, so a core left running
  // cannot hold ports into the next test.
  void TearDown() override { ASSERT_TRUE(tunnel::stop_xray()); }

  // The core's traffic counters by name.
  std::map<std::string, std::uint64_t> counters() const {
    // Queries the running core's statistics through its own command-line client, aimed at the api
    // inbound's port.
    auto query = support::run_process(install_.core_path().string(),
                                      {"api", "statsquery", server_, "-json"});
    std::map<std::string, std::uint64_t> out;
    // A failed or unsuccessful query yields an empty map, which never equals an expected set, so
    // an eventually() poll simply keeps retrying.
    if (!query || !query->success()) return out;
    const Json answer = Json::parse(query->std_out);
    for (const auto& stat : answer["stat"]) {
      // Each entry of the answer's "stat" array becomes name to value.
      out[stat["name"].get<std::string>()] = stat["value"].get<std::uint64_t>();
    }
    return out;
  }

  ts::StandinTools tools_;
  ts::CoreInstall install_;
  // Members initialise in declaration order, so api_ already holds its port when server_ below is
  // built from it.
  std::uint16_t socks_ = ts::free_port();
  std::uint16_t http_ = ts::free_port();
  std::uint16_t api_ = ts::free_port();
  std::string server_ = "--server=127.0.0.1:" + std::to_string(api_);
};

// Renders the counters as JSON for failure messages.
std::string dump(const std::map<std::string, std::uint64_t>& counters) {
  return Json(counters).dump();
}

// Each connection is counted on the outbound its rules pick; a blocked one, and one whose
// outbound was removed, nowhere.
TEST_F(StandinCore, CountsEachConnectionOnTheOutboundItsRulesPick) {
  // Routing sends private addresses to direct, blocked.example to block, and every other tcp or
  // udp connection to proxy. The api inbound, which the counters query reaches, is routed by its
  // own rule.
  const Json config = {
      {"inbounds",
       {{{"tag", "socks"}, {"listen", "127.0.0.1"}, {"port", socks_}, {"protocol", "socks"}},
        {{"tag", "http"}, {"listen", "127.0.0.1"}, {"port", http_}, {"protocol", "http"}},
        {{"tag", "api"}, {"listen", "127.0.0.1"}, {"port", api_}, {"protocol", "dokodemo-door"}}}},
      {"outbounds",
       {{{"tag", "proxy"}, {"protocol", "vless"}},
        {{"tag", "direct"}, {"protocol", "freedom"}},
        {{"tag", "block"}, {"protocol", "blackhole"}}}},
      {"routing", Json::parse(R"({"domainStrategy":"IPIfNonMatch","rules":[
          {"type":"field","inboundTag":["api"],"outboundTag":"api"},
          {"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
          {"type":"field","domain":["full:blocked.example"],"outboundTag":"block"},
          {"type":"field","network":"tcp,udp","outboundTag":"proxy"}]})")}};
  auto started = tunnel::start_xray(install_.places(), config.dump());
  ASSERT_TRUE(started) << started.error();
  // The core listens asynchronously after start, so the test waits until all three inbounds accept
  // connections.
  ASSERT_TRUE(ts::eventually([&] {
    return ts::port_accepts(socks_) && ts::port_accepts(http_) && ts::port_accepts(api_);
  }));

  ts::LoopbackServer echo_server(&ts::echo);
  // Sends `size` bytes to the echo server through the SOCKS inbound; the SOCKS reply code.
  const auto exchange = [&](const std::string& host, std::size_t size) {
    int reply = -1;
    const int tunnel = ts::socks5_open(socks_, host, echo_server.port(), &reply);
    // When the tunnel is refused, the reply code says why: 2 is the SOCKS5 "not allowed by
    // ruleset" answer and 1 a general failure.
    if (tunnel < 0) return reply;
    const std::string payload(size, 'r');
    std::string back(size, '\0');
    EXPECT_EQ(::send(tunnel, payload.data(), size, 0), static_cast<ssize_t>(size)) << host;
    // MSG_WAITALL makes recv wait for the whole echo, so the byte counts below are complete before
    // the counters are read.
    EXPECT_EQ(::recv(tunnel, back.data(), size, MSG_WAITALL), static_cast<ssize_t>(size)) << host;
    ::close(tunnel);
    return reply;
  };
  // Exact equality is checked later, so the blocked connection must add no counter at all. Each
  // exchange is counted once uplink and once downlink.
  const std::map<std::string, std::uint64_t> expected = {
      {"outbound>>>direct>>>traffic>>>uplink", 100},
      {"outbound>>>direct>>>traffic>>>downlink", 100},
      {"outbound>>>proxy>>>traffic>>>uplink", 700},
      {"outbound>>>proxy>>>traffic>>>downlink", 700},
  };

  // A private address, sent to direct.
  EXPECT_EQ(exchange("127.0.0.1", 100), 0);
  // Not private, so the catch-all rule sends it to proxy.
  EXPECT_EQ(exchange("localhost", 700), 0);
  // The full: rule sends this name to block.
  EXPECT_EQ(exchange("blocked.example", 50), 2) << "refused by the rules";
  {
    // The same block seen through the HTTP inbound, which answers with a 403 status line instead
    // of a SOCKS code.
    const int fd = ts::connect_loopback(http_);
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET http://blocked.example/ HTTP/1.1\r\nHost: blocked.example\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer(64, '\0');
    // A failed recv returns -1; clamping to 0 keeps resize from being handed a huge size_t.
    answer.resize(std::max<ssize_t>(0, ::recv(fd, answer.data(), answer.size(), 0)));
    ::close(fd);
    // Only the status line is compared, up to the first CRLF.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden");
  }
  // Counters can lag behind the closed connections, so they are polled until they match.
  ASSERT_TRUE(ts::eventually([&] { return counters() == expected; })) << dump(counters());

  // Removes the proxy outbound from the running core through its api.
  ASSERT_TRUE(
      support::run_process(install_.core_path().string(), {"api", "rmo", server_, "proxy"}));
  // The catch-all rule still picks proxy, which no longer exists, so the connection is refused
  // with a general failure.
  EXPECT_EQ(exchange("localhost", 30), 1) << "the rule's outbound is gone";
  EXPECT_EQ(exchange("127.0.0.1", 20), 0);
  // Only the direct counters grow, by the 20 bytes each way of the last exchange; proxy stays at
  // 700 because the refused connection carried nothing.
  auto now = expected;
  now["outbound>>>direct>>>traffic>>>uplink"] += 20;
  now["outbound>>>direct>>>traffic>>>downlink"] += 20;
  EXPECT_TRUE(ts::eventually([&] { return counters() == now; })) << dump(counters());
}

}  // namespace
}  // namespace quorvane::standin::xray
