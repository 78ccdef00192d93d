#include "support/descriptors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace quorvane::support {
namespace {

bool closes_on_exec(int fd) { return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A connected loopback pair made with the helpers: the listener's accepted end and the client.
struct Pair {
  int listener = open_socket(AF_INET, SOCK_STREAM, 0);
  int client = open_socket(AF_INET, SOCK_STREAM, 0);
  int accepted = -1;
  Pair() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return;
    }
    accepted = accept_socket(listener);
  }
  ~Pair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
};

TEST(Descriptors, EveryMadeDescriptorClosesOnExec) {
  Pair pair;
  ASSERT_GE(pair.accepted, 0) << std::strerror(errno);
  int ends[2] = {-1, -1};
  ASSERT_EQ(open_pipe(ends), 0) << std::strerror(errno);
  const struct {
    const char* what;
    int fd;
  } cases[] = {{"listener", pair.listener}, {"client", pair.client}, {"accepted", pair.accepted},
               {"pipe read end", ends[0]},  {"pipe write end", ends[1]}};
  for (const auto& c : cases) EXPECT_TRUE(closes_on_exec(c.fd)) << c.what;
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(Descriptors, SendToAGonePeerAnswersEpipeInsteadOfASignal) {
  // With SIGPIPE's default action a plain send here would end the test process.
  Pair pair;
  ASSERT_GE(pair.accepted, 0) << std::strerror(errno);
  ::close(pair.client);
  pair.client = -1;
  const char byte = 'x';
  ssize_t sent = 0;
  // The first send may still be taken before the reset arrives.
  for (int i = 0; i < 100 && sent >= 0; ++i) sent = send_quietly(pair.accepted, &byte, 1);
  EXPECT_EQ(sent, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
}

}  // namespace
}  // namespace quorvane::support
