/*
 * Tests the tunnel probes, meaning the success probe, exit-IP lookup, body decoding and the
 * configured probe URLs. Each request is sent through the SOCKS inbound of a core started in SetUp
 * to local HTTP servers that count requests. SetUp waits until both the SOCKS and API ports accept
 * before any test runs, and TearDown stops the core.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel/probes.h"
#include "tunnel/xray.h"
#include "tunnel/xray_api.h"
#include "tunnel_fixtures.h"

namespace quorvane::tunnel {
namespace {

using namespace quorvane::testing_support;
using ::testing::StartsWith;

// Every probe goes through a running stand-in core's SOCKS inbound to local servers.
class TunnelProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_xray(install_.places(), core_config(socks_, free_port(), api_));
    ASSERT_TRUE(started) << started.error();
    // Starting returns before the inbounds are listening, so the test polls until both ports
    // accept.
    ASSERT_TRUE(eventually([&] { return port_accepts(socks_) && port_accepts(api_); }));
  }
  void TearDown() override { ASSERT_TRUE(stop_xray()); }

  StandinTools tools_;
  CoreInstall install_;
  // Both ports are picked when the fixture is constructed, before SetUp hands them to the core
  // config.
  std::uint16_t socks_ = free_port();
  std::uint16_t api_ = free_port();
};

TEST_F(TunnelProbeTest, TunnelProbeAnswersBySuccessStatus) {
  HttpServer server({{"/generate_204", {204, "text/plain", ""}},
                     {"/busy", {503, "text/plain", "busy"}},
                     {"/ok", {200, "text/html", "<p>fine</p>"}}});
  auto fine = probe_tunnel(socks_, server.url("/generate_204"));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_TRUE(probe_tunnel(socks_, server.url("/ok")));
  // A status outside the success range turns into an error that carries the status code.
  EXPECT_EQ(probe_tunnel(socks_, server.url("/busy")).error(), "探测返回状态 503");
  // All three probes reached the server, including the one answered with 503.
  EXPECT_EQ(server.requests(), 3);
  // The requests crossed the core: its counters saw them.
  EXPECT_NE(*get_xray_stats(install_.places()), kZeroStats);
}

TEST_F(TunnelProbeTest, TunnelProbeFailures) {
  HttpServer server({{"/generate_204", {204, "text/plain", ""}}});
  // Nothing listens where the inbound should be.
  EXPECT_THAT(probe_tunnel(free_port(), server.url("/generate_204")).error(),
              StartsWith("探测失败: "));
  // The core cannot reach the target.
  EXPECT_THAT(
      probe_tunnel(socks_, "http://127.0.0.1:" + std::to_string(free_port()) + "/generate_204")
          .error(),
      StartsWith("探测失败: "));
  // Neither failed probe reached the server.
  EXPECT_EQ(server.requests(), 0);
}

// `get_exit_ip` tries the URLs in order and takes the first trimmed, non-empty body of at most 63
// characters, ignoring the status. For example, `/blank` trims to empty and is skipped, and `/64`
// trims to 64 characters and is rejected, so three `/64` URLs produce the error.
TEST_F(TunnelProbeTest, ExitIpTakesTheFirstUsableAnswer) {
  const std::string max_ok(63, '1');
  const std::string too_long(64, '2');
  HttpServer server({{"/html", {200, "text/html", "<html><body>203.0.113.1</body></html>"}},
                     {"/ip", {200, "text/plain", "203.0.113.9\n"}},
                     {"/blank", {200, "text/plain", " \r\n\t "}},
                     {"/error", {500, "text/plain", "overloaded"}},
                     {"/63", {200, "text/plain", max_ok}},
                     {"/64", {200, "text/plain", "  " + too_long + "\n"}},
                     {"/latin1", {200, "text/plain; charset=ISO-8859-1", "caf\xe9"}}});
  struct Case {
    std::vector<std::string> paths;
    std::string answer;
  } cases[] = {
      {{"/html", "/ip", "/63"}, "203.0.113.9"},
      {{"/blank", "/63"}, max_ok},
      {{"/error", "/ip"}, "overloaded"},  // the status is not looked at
      {{"/latin1"}, "café"},
      {{"/64", "/64", "/64"}, ""},
      {{"/html", "/blank", "/missing-is-404"}, "not found"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> urls;
    for (const auto& p : c.paths) urls.push_back(server.url(p));
    auto ip = get_exit_ip(socks_, urls);
    if (c.answer.empty()) {
      ASSERT_FALSE(ip);
      EXPECT_EQ(ip.error(), "无法获取出口 IP");
    } else {
      ASSERT_TRUE(ip) << ip.error();
      EXPECT_EQ(*ip, c.answer);
    }
  }
  // A URL whose connection fails is skipped, and the next one answers.
  const std::uint16_t closed = free_port();
  EXPECT_EQ(
      get_exit_ip(socks_, {"http://127.0.0.1:" + std::to_string(closed) + "/ip", server.url("/ip")})
          .value(),
      "203.0.113.9")
      << "a service that cannot be reached is skipped";
}

// The charset parameter is matched case-insensitively, and quotes around it are allowed. A missing
// charset means UTF-8, and an unknown one falls back to UTF-8 with U+FFFD for invalid bytes.
TEST(ExitIpBody, DecodesWithTheNamedCharset) {
  EXPECT_EQ(decode_body("caf\xe9", "text/plain; charset=iso-8859-1"), "café");
  EXPECT_EQ(decode_body("caf\xc3\xa9", "text/plain; charset=\"UTF-8\""), "café");
  EXPECT_EQ(decode_body("caf\xc3\xa9", "text/plain"), "café");
  EXPECT_EQ(decode_body("bad\xff", "text/plain; charset=no-such-charset"), "bad\xef\xbf\xbd");
}

TEST(ProbeEndpoints, BuildTimeDefaults) {
  EXPECT_THAT(connectivity_check_url(), ::testing::EndsWith("/generate_204"));
  const auto urls = ip_echo_urls();
  // There are exactly three echo URLs. The third one's path is not fixed here.
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_THAT(urls[0], ::testing::EndsWith("/ip"));
  EXPECT_THAT(urls[1], ::testing::EndsWith("/ip"));
}

}  // namespace
}  // namespace quorvane::tunnel
