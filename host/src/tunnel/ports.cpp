/*
 * Probes TCP endpoints with plain POSIX sockets: whether a loopback port can be listened on,
 * whether an address accepts a connection within a limit, whether an address belongs to this
 * machine, and how long a connection to a node takes. Each socket lives in a Socket guard and each
 * resolver result in an addrinfo owner, so every early return closes and frees them. Every timed
 * connect goes through connect_within, which turns a blocking connect into a non-blocking one
 * bounded by a deadline.
 */
#include "tunnel/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "support/descriptors.h"
#include "tunnel/text.h"

namespace quorvane::tunnel {
namespace {

using Clock = std::chrono::steady_clock;
// The limit measure_tcp_connect gives its connection; a connect still pending then reports a
// timeout.
constexpr std::chrono::milliseconds kConnectTimeout{5'000};
constexpr std::uint32_t kLastPort = 65535;

// Closes the descriptor when it leaves scope.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// Connects within the limit; answers 0 or an errno value (ETIMEDOUT when the limit passed).
int connect_within(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  // Non-blocking mode makes connect return EINPROGRESS at once, so the wait can be bounded by
  // poll; the descriptor stays non-blocking afterwards.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  const auto deadline = Clock::now() + limit;
  pollfd waiting{fd, POLLOUT, 0};
  while (true) {
    // The time left is recomputed on each pass, so an interrupted poll resumes with what remains:
    // with 5000 ms and an interrupt after 1200 ms, the next poll waits about 3800 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    break;
  }
  int error = 0;
  socklen_t size = sizeof(error);
  // Writable means the connect finished, not that it succeeded; SO_ERROR holds its outcome, 0 or
  // an errno such as ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

}  // namespace

bool check_port_available(std::uint16_t port) {
  Socket listener(support::open_socket(AF_INET, SOCK_STREAM, 0));
  if (!listener.valid()) return false;
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return false;
  }
  // The listener closes on return, so the answer holds only for the moment of the check.
  return ::listen(listener.get(), SOMAXCONN) == 0;
}

Result<std::uint16_t> find_available_port(std::uint16_t start) {
  // The counter is 32 bits wide so that passing 65535 ends the loop instead of wrapping a 16-bit
  // counter back to 0.
  for (std::uint32_t port = start; port <= kLastPort; ++port) {
    if (check_port_available(static_cast<std::uint16_t>(port))) {
      return static_cast<std::uint16_t>(port);
    }
  }
  return Error{"没有找到可用端口"};
}

bool accepts_connections(std::uint16_t port, std::chrono::milliseconds limit) {
  return accepts_connections("127.0.0.1", port, limit);
}

namespace {

// `address` (an IP literal) and `port` as a socket address; nullptr when it is no IP literal.
std::unique_ptr<addrinfo, AddrInfoDeleter> numeric_address(const std::string& address,
                                                           std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST keeps the resolver from any name lookup, so a host name yields nullptr rather
  // than a network query; callers use only the first result.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return nullptr;
  }
  return std::unique_ptr<addrinfo, AddrInfoDeleter>(found);
}

}  // namespace

bool accepts_connections(const std::string& address, std::uint16_t port,
                         std::chrono::milliseconds limit) {
  const auto target = numeric_address(address, port);
  if (!target) return false;
  Socket socket(support::open_socket(target->ai_family, target->ai_socktype, target->ai_protocol));
  if (!socket.valid()) return false;
  return connect_within(socket.get(), target->ai_addr, target->ai_addrlen, limit) == 0;
}

bool is_own_address(const std::string& address) {
  const auto local = numeric_address(address, 0);
  if (!local) return false;
  Socket socket(support::open_socket(local->ai_family, local->ai_socktype, local->ai_protocol));
  // Port 0 asks for no particular port; the bind fails for an address that no local interface
  // carries, and the socket is closed on return.
  return socket.valid() && ::bind(socket.get(), local->ai_addr, local->ai_addrlen) == 0;
}

Result<std::uint64_t> measure_tcp_connect(const std::string& address, std::uint16_t port) {
  // The resolver reads a text only up to a NUL, and "127.0.0.1 x" as 127.0.0.1: what it would
  // measure must be what was asked.
  if (!is_host_or_address(address)) {
    return Error{fmt::format("节点地址无效（只接受 IP 地址或主机名）: {}", quoted_text(address))};
  }
  // "[v6]" as written in a host:port text; the resolver wants it bare.
  std::string host = address;
  // "[::1]" becomes "::1"; an unbracketed IPv6 literal passes unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno rather than in the resolver's code.
    const std::string reason = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    return Error{fmt::format("地址解析失败: failed to lookup address information: {}", reason)};
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> owner(found);
  if (found == nullptr) return Error{"地址解析失败: 无可用地址"};

  Socket socket(support::open_socket(found->ai_family, found->ai_socktype, found->ai_protocol));
  if (!socket.valid()) return Error{fmt::format("连接失败: {}", os_error_text(errno))};
  // The clock starts after the socket is open, so resolution and socket setup are left out of the
  // figure.
  const auto started = Clock::now();
  const int error =
      connect_within(socket.get(), found->ai_addr, found->ai_addrlen, kConnectTimeout);
  const auto elapsed = Clock::now() - started;
  if (error == ETIMEDOUT) return Error{"连接失败: connection timed out"};
  if (error != 0) return Error{fmt::format("连接失败: {}", os_error_text(error))};
  // Whole milliseconds, rounded up: a loopback or LAN node answers within one, and the page
  // reads 0 as "no answer".
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(elapsed).count();
  // A 0.2 ms connect ceils to 1; the max keeps a zero elapsed time at 1 as well.
  return static_cast<std::uint64_t>(std::max<decltype(ms)>(ms, 1));
}

Result<std::uint64_t> test_node_latency(const std::string& address, std::uint16_t port) {
  try {
    // Exceptions such as std::bad_alloc from building strings or results become an error value
    // instead of leaving the job.
    return measure_tcp_connect(address, port);
  } catch (const std::exception& e) {
    return Error{fmt::format("任务执行失败: {}", e.what())};
  } catch (...) {
    return Error{"任务执行失败: the blocking job ended abnormally"};
  }
}

}  // namespace quorvane::tunnel
