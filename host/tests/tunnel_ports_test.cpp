/*
 * Exercises the port helpers (`check_port_available`, `find_available_port`,
 * `accepts_connections`, `is_own_address`) and the `test_node_latency` probe, both directly and as
 * commands. Commands go through `app::command_table().dispatch` with an `Invocation` whose
 * callback fulfils a promise, so each test blocks on the future until the outcome arrives, however
 * the command runs. Ports come from `free_port` and `HeldPort`, and peers are local
 * `LoopbackServer` instances.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app/commands.h"
#include "tunnel/ports.h"
#include "tunnel_fixtures.h"

namespace quorvane::tunnel {
namespace {

using namespace quorvane::testing_support;
using ::testing::StartsWith;

// A held port reads as taken and a fresh one as free. Port 0 counts as available, and a search
// from 0 returns 0 itself instead of scanning upward.
TEST(PortCheck, HeldFreeAndZero) {
  HeldPort held;
  EXPECT_FALSE(check_port_available(held.port()));
  EXPECT_TRUE(check_port_available(free_port()));
  EXPECT_TRUE(check_port_available(0));
  auto zero = find_available_port(0);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(*zero, 0);
}

TEST(PortCheck, ClosingConnectionsDoNotHoldThePort) {
  // A port whose accepted connection is still in TIME_WAIT counts as free. (Linux lets the
  // bind through only when the old listener had address reuse too, as the core's have.)
  std::uint16_t port = 0;
  {
    LoopbackServer server([](int) {}, true);
    port = server.port();
    const int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    char byte = 0;
    // `recv` returning 0 is an orderly close by the server. Because the server closes first, its
    // side of the connection is the one left in TIME_WAIT.
    ASSERT_EQ(::recv(client, &byte, 1, 0), 0) << "the server closes first and keeps TIME_WAIT";
    ::close(client);
  }
  // The server is destroyed at the end of the block, but its port still has a connection in
  // TIME_WAIT.
  EXPECT_TRUE(check_port_available(port));
}

TEST(PortCheck, FindSkipsTakenPortsUpToTheLast) {
  HeldPort held;
  // The search starts at the held port, which is taken, so it must return a higher port that is
  // free.
  auto next = find_available_port(held.port());
  ASSERT_TRUE(next) << next.error();
  EXPECT_GT(*next, held.port());
  EXPECT_TRUE(check_port_available(*next));

  // 65535 is the last port tried; hold it if nobody else does.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(65535);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port 65535 is in use on this machine";
  }
  // When the start port is the last one and it is taken, the search reports its fixed not-found
  // error. It does not wrap around to lower ports.
  EXPECT_EQ(find_available_port(65535).error(), "没有找到可用端口");
  ::close(fd);
  // The start port itself is included: once 65535 is free, a search from it returns 65535.
  EXPECT_EQ(*find_available_port(65535), 65535);
}

// A start looks for the core's inbounds only on this machine's own addresses.
TEST(PortCheck, AcceptsOnAnAddressOfThisMachine) {
  HeldPort held;
  EXPECT_TRUE(accepts_connections("127.0.0.1", held.port(), std::chrono::milliseconds(200)));
  EXPECT_FALSE(accepts_connections("127.0.0.1", free_port(), std::chrono::milliseconds(200)));
  // `accepts_connections` takes only address literals, so `localhost` fails even on a listening
  // port.
  EXPECT_FALSE(accepts_connections("localhost", held.port(), std::chrono::milliseconds(200)))
      << "a name is no address literal";

  EXPECT_TRUE(is_own_address("127.0.0.1"));
  EXPECT_FALSE(is_own_address("203.0.113.7")) << "a documentation address is nobody's";
  EXPECT_FALSE(is_own_address("localhost"));
  EXPECT_FALSE(is_own_address(""));
}

// Each case either expects a JSON value or an exact argument error. The error text names the key
// and the command and gives the reason.
TEST(PortCommands, ArgumentsAndAnswers) {
  HeldPort held;
  struct Case {
    const char* name;
    Json args;
    std::optional<Json> value;
    std::string error;
  } cases[] = {
      {"check_port_available", Json{{"port", held.port()}}, Json(false), ""},
      {"check_port_available", Json{{"port", 0}, {"extra", 1}}, Json(true), ""},
      {"check_port_available", Json::object(), std::nullopt,
       "invalid args `port` for command `check_port_available`: command check_port_available "
       "missing required key port"},
      {"find_available_port", Json{{"startPort", 70000}}, std::nullopt,
       "invalid args `startPort` for command `find_available_port`: invalid value: integer "
       "`70000`, expected u16"},
  };
  for (const auto& c : cases) {
    std::promise<shell::CommandOutcome> answer;
    shell::Invocation inv{
        c.name, c.args, {}, [&](shell::CommandOutcome o) { answer.set_value(o); }};
    // `dispatch` returning true only means the command was found. The outcome comes later, through
    // the callback.
    ASSERT_TRUE(app::command_table().dispatch(inv));
    auto out = answer.get_future().get();
    if (c.value) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, *c.value) << c.name << " " << c.args.dump();
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.error);
    }
  }
}

TEST(NodeLatency, ConnectsResolvesAndFails) {
  LoopbackServer server([](int) {});
  // A loopback connect takes well under a millisecond; a success still never reads as 0,
  // which the page takes for "no answer".
  for (const char* address : {"127.0.0.1", "localhost"}) {
    // Both an IP literal and a name that resolves are accepted.
    auto measured = test_node_latency(address, server.port());
    ASSERT_TRUE(measured) << address << ": " << measured.error();
    // A measured success is at least 1, so it can never be mistaken for 0.
    EXPECT_GE(*measured, 1U) << address;
  }

  const std::uint16_t closed = free_port();
  // A connect to a closed port fails with the OS message and its error number appended in
  // parentheses.
  EXPECT_EQ(test_node_latency("127.0.0.1", closed).error(),
            "连接失败: Connection refused (os error 111)");
  // The `.invalid` top-level name never resolves, so the failure is always a resolution error.
  EXPECT_THAT(test_node_latency("no-such-host.invalid", 443).error(), StartsWith("地址解析失败: "));
}

// The resolver would read "127.0.0.1\0evil" and "127.0.0.1 evil" as 127.0.0.1: an address that
// is not exactly an IP address or a host name is refused.
TEST(NodeLatency, RefusesAddressesThatAreNoHost) {
  LoopbackServer server([](int) {});
  const std::string refused = "节点地址无效（只接受 IP 地址或主机名）: ";
  struct Case {
    std::string address;
    std::string quoted;
  } cases[] = {
      {std::string("127.0.0.1\0evil", 14), "\"127.0.0.1\\0evil\""},
      {"127.0.0.1 evil", "\"127.0.0.1 evil\""},
      {"", "\"\""},
      {"/etc/passwd", "\"/etc/passwd\""},
      {"127.0.0.1\n", "\"127.0.0.1\\n\""},
      {"[127.0.0.1]", "\"[127.0.0.1]\""},
  };
  for (const auto& c : cases) {
    // The direct call and the dispatched command must refuse with the same message. In it, the
    // address is quoted with control characters escaped.
    EXPECT_EQ(test_node_latency(c.address, server.port()).error(), refused + c.quoted);
    std::promise<shell::CommandOutcome> answer;
    shell::Invocation inv{"test_node_latency",
                          Json{{"address", c.address}, {"port", server.port()}},
                          {},
                          [&](shell::CommandOutcome o) { answer.set_value(o); }};
    ASSERT_TRUE(app::command_table().dispatch(inv));
    EXPECT_EQ(answer.get_future().get().error(), refused + c.quoted);
  }
  // A bracketed IPv6 literal passes validation and fails only at connect, because nothing listens
  // on that port.
  ASSERT_TRUE(test_node_latency("[::1]", free_port()).error().starts_with("连接失败: "))
      << "a bracketed IPv6 address is an address";
  EXPECT_TRUE(test_node_latency("127.0.0.1", server.port()));
}

TEST(NodeLatency, CommandRunsAsATask) {
  LoopbackServer server([](int) {});
  std::promise<shell::CommandOutcome> answer;
  shell::Invocation inv{"test_node_latency",
                        Json{{"address", "127.0.0.1"}, {"port", server.port()}},
                        {},
                        [&](shell::CommandOutcome o) { answer.set_value(o); }};
  ASSERT_TRUE(app::command_table().dispatch(inv));
  auto out = answer.get_future().get();
  ASSERT_TRUE(out) << out.error();
  // As a command, the latency comes back as an unsigned JSON number.
  EXPECT_TRUE(out->is_number_unsigned());
}

}  // namespace
}  // namespace quorvane::tunnel
