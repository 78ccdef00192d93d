// Stand-in for the Xray core, honouring the four invocations the host makes:
//   xray -config <file>                          run: socks and http inbounds route every
//                                                connection by the configuration's rules and
//                                                forward it directly; the inbound tagged "api"
//                                                serves the API below; any other inbound is
//                                                opened and closes what it accepts; runs until
//                                                killed. An inbound it cannot open ends it as
//                                                a real core ends (fail_to_listen)
//   xray api statsquery --server=<addr> -json    {"stat":[{"name":..,"value":..}]} with one
//                                                uplink and one downlink counter per outbound
//                                                tag that carried traffic
//   xray api rmo --server=<addr> <tag>           remove an outbound
//   xray api ado --server=<addr> <file>          add the outbounds of {"outbounds":[...]}
// and, for tests, `xray api lso --server=<addr>` (the outbound tags, one per line).
// Routing (xray/routing.h) picks among the current outbounds, so it follows `rmo` and `ado`.
// Traffic is counted on the outbound it picked. A connection routed to a "blackhole" outbound
// is refused (SOCKS reply 2, HTTP 403) and one whose outbound is gone (or with no outbound at
// all) fails (SOCKS reply 1, HTTP 502); neither is forwarded nor counted.
// Knobs (environment):
//   QUORVANE_XRAY_EXIT_AT_ONCE    run: exit 1 at once
//   QUORVANE_XRAY_INBOUND_PAUSE_MS  run: pause this long before each inbound after the first, as
//                                 a core on a busy machine may
//   QUORVANE_XRAY_REFUSE_REMOVE   run: comma-separated tags whose removal the API refuses
//   QUORVANE_XRAY_REFUSE_ADD      run: comma-separated tags whose addition the API refuses
//   QUORVANE_XRAY_STATS_OUTPUT    statsquery: print this file's bytes instead of asking the API
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "routing.h"
#include "standin.h"
#include "support/descriptors.h"

namespace {

using quorvane::standin::Json;
using quorvane::standin::xray::Destination;
using quorvane::standin::xray::Router;

constexpr int kConnectTimeoutMs = 5'000;
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kBuffer = 16 * 1024;

std::set<std::string> tag_set(const char* variable) {
  std::set<std::string> out;
  const char* value = std::getenv(variable);
  if (value == nullptr) return out;
  std::stringstream in(value);
  for (std::string tag; std::getline(in, tag, ',');) {
    if (!tag.empty()) out.insert(tag);
  }
  return out;
}

// ---- the running core's state ----

struct Outbound {
  std::string tag;
  bool blackhole = false;

  static Outbound of(const Json& json) {
    if (!json.is_object()) return {};
    return {json.value("tag", ""), json.value("protocol", "") == "blackhole"};
  }
};

std::vector<std::string> resolve(const std::string& domain) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(domain.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (::inet_ntop(a->ai_family, bytes, text, sizeof(text)) != nullptr) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

std::size_t pick_at_random(std::size_t count) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

template <class Outbounds>
auto find_tag(Outbounds& outbounds, const std::string& tag) {
  return std::find_if(outbounds.begin(), outbounds.end(),
                      [&](const Outbound& o) { return o.tag == tag; });
}

struct Core {
  std::mutex lock;
  std::vector<Outbound> outbounds;  // in order; the first is the default
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counters;  // up, down
  std::set<std::string> refuse_remove = tag_set("QUORVANE_XRAY_REFUSE_REMOVE");
  std::set<std::string> refuse_add = tag_set("QUORVANE_XRAY_REFUSE_ADD");
  Router router;  // set before the inbounds open; read-only afterwards

  // The outbound that carries a connection to `to`; nullopt when it goes nowhere.
  std::optional<Outbound> route(const Destination& to) {
    std::vector<Outbound> current;
    {
      std::lock_guard guard(lock);
      current = outbounds;
    }
    std::vector<std::string> tags;
    for (const Outbound& o : current) tags.push_back(o.tag);
    const auto tag = router.route(to, tags, resolve, pick_at_random);
    if (!tag) return std::nullopt;
    return *find_tag(current, *tag);
  }
  void count(const std::string& tag, std::uint64_t up, std::uint64_t down) {
    std::lock_guard guard(lock);
    auto& c = counters[tag];
    c.first += up;
    c.second += down;
  }
};

Core& core() {
  static Core instance;
  return instance;
}

// ---- sockets ----

bool send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = quorvane::support::send_quietly(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_exact(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Connects to host:port (a name is resolved here); -1 with errno set on failure.
int dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    errno = EHOSTUNREACH;
    return -1;
  }
  int fd = -1;
  int error = ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = quorvane::support::open_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    timeval limit{kConnectTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    error = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) errno = error;
  return fd;
}

// Copies both ways until both sides are done; counts client->target as up. The counters move
// as the bytes flow, as a real core's do, so a connection kept open is counted before it ends.
void relay(int client, int target, const std::string& tag, const std::string& already_up = {}) {
  if (!already_up.empty()) {
    if (send_all(target, already_up.data(), already_up.size()))
      core().count(tag, already_up.size(), 0);
  }
  bool client_open = true;
  bool target_open = true;
  char buffer[kBuffer];
  while (client_open || target_open) {
    pollfd fds[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {target, static_cast<short>(target_open ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = side == 0 ? client : target;
      const int to = side == 0 ? target : client;
      const ssize_t n = ::recv(from, buffer, sizeof(buffer), 0);
      if (n <= 0 || !send_all(to, buffer, static_cast<std::size_t>(n))) {
        ::shutdown(to, SHUT_WR);
        (side == 0 ? client_open : target_open) = false;
        if (n < 0) client_open = target_open = false;
        continue;
      }
      const auto moved = static_cast<std::uint64_t>(n);
      core().count(tag, side == 0 ? moved : 0, side == 0 ? 0 : moved);
    }
  }
  ::close(target);
}

// ---- inbounds ----

void serve_socks(int client, const std::string& inbound) {
  unsigned char head[2];
  if (!recv_exact(client, head, 2) || head[0] != 5) return;
  std::vector<unsigned char> methods(head[1]);
  if (!methods.empty() && !recv_exact(client, methods.data(), methods.size())) return;
  const unsigned char no_auth[2] = {5, 0};
  if (!send_all(client, no_auth, 2)) return;

  unsigned char request[4];
  if (!recv_exact(client, request, 4)) return;
  std::string host;
  if (request[3] == 1) {
    unsigned char a[4];
    if (!recv_exact(client, a, 4)) return;
    char text[INET_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET, a, text, sizeof(text));
  } else if (request[3] == 3) {
    unsigned char length = 0;
    if (!recv_exact(client, &length, 1)) return;
    host.resize(length);
    if (!recv_exact(client, host.data(), length)) return;
  } else if (request[3] == 4) {
    unsigned char a[16];
    if (!recv_exact(client, a, 16)) return;
    char text[INET6_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET6, a, text, sizeof(text));
  } else {
    return;
  }
  unsigned char port_bytes[2];
  if (!recv_exact(client, port_bytes, 2)) return;
  const int port = port_bytes[0] << 8 | port_bytes[1];

  unsigned char reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (request[1] != 1) {
    reply[1] = 7;  // command not supported
    send_all(client, reply, sizeof(reply));
    return;
  }
  const auto outbound = core().route({host, port, inbound});
  if (!outbound || outbound->blackhole) {
    reply[1] = outbound ? 2 : 1;  // not allowed by the rules; general failure
    send_all(client, reply, sizeof(reply));
    return;
  }
  const int target = dial(host, std::to_string(port));
  if (target < 0) {
    reply[1] = errno == ECONNREFUSED ? 5 : 4;
    send_all(client, reply, sizeof(reply));
    return;
  }
  if (!send_all(client, reply, sizeof(reply))) {
    ::close(target);
    return;
  }
  relay(client, target, outbound->tag);
}

void serve_http(int client, const std::string& inbound) {
  std::string head;
  char c = 0;
  while (head.size() < kMaxHead && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(client, &c, 1, 0) != 1) return;
    head += c;
  }
  std::istringstream lines(head);
  std::string method, target, version;
  lines >> method >> target >> version;
  std::string host, port = "80", rewritten;
  if (method == "CONNECT") {
    const auto colon = target.rfind(':');
    host = target.substr(0, colon);
    port = colon == std::string::npos ? "443" : target.substr(colon + 1);
  } else {
    const std::string scheme = "http://";
    if (target.rfind(scheme, 0) != 0) {
      send_all(client, "HTTP/1.1 400 Bad Request\r\n\r\n", 28);
      return;
    }
    std::string rest = target.substr(scheme.size());
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
      port = authority.substr(colon + 1);
      authority.resize(colon);
    }
    host = authority;
    rewritten = method + " " + path + " " + version + "\r\n";
    std::string line;
    std::getline(lines, line);  // rest of the request line
    while (std::getline(lines, line) && line != "\r") {
      if (line.rfind("Proxy-", 0) == 0) continue;
      rewritten += line + "\n";
    }
    rewritten += "\r\n";
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto outbound = core().route({host, std::atoi(port.c_str()), inbound});
  const int upstream = outbound && !outbound->blackhole ? dial(host, port) : -1;
  if (upstream < 0) {
    const std::string bad = outbound && outbound->blackhole
                                ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                                : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    send_all(client, bad.data(), bad.size());
    return;
  }
  if (method == "CONNECT") {
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!send_all(client, ok.data(), ok.size())) {
      ::close(upstream);
      return;
    }
  }
  relay(client, upstream, outbound->tag, rewritten);
}

Json answer_api(const Json& request) {
  Core& c = core();
  const std::string op = request.value("op", "");
  std::lock_guard guard(c.lock);
  if (op == "stats") {
    Json stat = Json::array();
    for (const auto& [tag, counts] : c.counters) {
      stat.push_back(
          Json{{"name", "outbound>>>" + tag + ">>>traffic>>>uplink"}, {"value", counts.first}});
      stat.push_back(
          Json{{"name", "outbound>>>" + tag + ">>>traffic>>>downlink"}, {"value", counts.second}});
    }
    return Json{{"ok", true}, {"stat", stat}};
  }
  if (op == "lso") {
    Json tags = Json::array();
    for (const Outbound& o : c.outbounds) tags.push_back(o.tag);
    return Json{{"ok", true}, {"tags", tags}};
  }
  if (op == "rmo") {
    const std::string tag = request.value("tag", "");
    auto it = find_tag(c.outbounds, tag);
    if (c.refuse_remove.contains(tag))
      return Json{{"ok", false}, {"error", "removal refused: " + tag}};
    if (it == c.outbounds.end())
      return Json{
          {"ok", false},
          {"error", "not enough information for making a decision: handler not found: " + tag}};
    c.outbounds.erase(it);
    return Json{{"ok", true}};
  }
  if (op == "ado") {
    for (const auto& outbound : request["outbounds"]) {
      const Outbound added = Outbound::of(outbound);
      const std::string& tag = added.tag;
      if (c.refuse_add.contains(tag))
        return Json{{"ok", false}, {"error", "failed to add outbound: refused: " + tag}};
      if (find_tag(c.outbounds, tag) != c.outbounds.end()) {
        return Json{{"ok", false}, {"error", "existing tag found: " + tag}};
      }
      c.outbounds.push_back(added);
    }
    return Json{{"ok", true}};
  }
  return Json{{"ok", false}, {"error", "unknown operation"}};
}

void serve_api(int client) {
  std::string line;
  char ch = 0;
  while (line.size() < kMaxHead && ::recv(client, &ch, 1, 0) == 1 && ch != '\n') line += ch;
  const Json request = Json::parse(line, nullptr, false);
  const std::string reply =
      answer_api(request.is_object() ? request : Json::object()).dump() + "\n";
  send_all(client, reply.data(), reply.size());
}

// kOther: a protocol the stand-in does not speak; its inbound is opened all the same, as a real
// core opens every inbound, and each connection is closed at once.
enum class Kind { kSocks, kHttp, kApi, kOther };

// `shared`: the configuration also listens on this port on another address. macOS lets a
// wildcard and a specific address share a port (the more specific one wins); Linux needs
// SO_REUSEPORT on both sockets for that, and still refuses programs that do not set it.
int open_listener(const std::string& listen, int port, bool shared) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(listen.c_str(), service.c_str(), &hints, &found) != 0) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  const int fd =
      quorvane::support::open_socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (fd >= 0 && shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  const bool ok =
      fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
  const int error = errno;
  ::freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void accept_loop(int listener, Kind kind, const std::string& tag) {
  while (true) {
    const int client = quorvane::support::accept_socket(listener);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread([client, kind, tag] {
      switch (kind) {
        case Kind::kSocks:
          serve_socks(client, tag);
          break;
        case Kind::kHttp:
          serve_http(client, tag);
          break;
        case Kind::kApi:
          serve_api(client);
          break;
        case Kind::kOther:
          break;
      }
      ::close(client);
    }).detach();
  }
}

// A real core that cannot open an inbound says so on standard output, the inbounds it opened
// before still listening, and ends with status 255 (Go's os.Exit(-1)) without closing anything.
[[noreturn]] void fail_to_listen(const std::string& listen, int port, int error) {
  const std::string address = listen.find(':') == std::string::npos ? listen : "[" + listen + "]";
  const std::string at = address + ":" + std::to_string(port);
  // Go spells the system's error in lower case.
  std::string reason = std::strerror(error);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::printf(
      "Failed to start: app/proxyman/inbound: failed to listen TCP on %d > transport/internet: "
      "failed to listen on address: %s > transport/internet/tcp: failed to listen TCP on %s > "
      "listen tcp %s: bind: %s\n",
      port, at.c_str(), at.c_str(), at.c_str(), reason.c_str());
  std::fflush(stdout);
  std::_Exit(255);
}

int run_core(const quorvane::standin::Trace& trace, const std::string& config_path) {
  if (std::getenv("QUORVANE_XRAY_EXIT_AT_ONCE") != nullptr) {
    std::fprintf(stderr, "xray stand-in: exiting at once (QUORVANE_XRAY_EXIT_AT_ONCE)\n");
    return 1;
  }
  std::ifstream in(config_path);
  std::stringstream text;
  text << in.rdbuf();
  const Json config = Json::parse(text.str(), nullptr, false);
  if (!in || !config.is_object()) {
    std::fprintf(stderr, "Failed to start: main: failed to load config files: [%s]\n",
                 config_path.c_str());
    return 23;
  }
  for (const auto& outbound : config.value("outbounds", Json::array())) {
    if (outbound.is_object()) core().outbounds.push_back(Outbound::of(outbound));
  }
  auto router = Router::from_config(config.value("routing", Json()));
  if (!router) {
    std::fprintf(stderr, "Failed to start: main: failed to build routing: %s\n",
                 router.error().c_str());
    return 23;
  }
  core().router = std::move(router).value();
  std::map<int, std::set<std::string>> addresses_by_port;
  for (const auto& inbound : config.value("inbounds", Json::array())) {
    if (inbound.is_object() && inbound.contains("port") && inbound["port"].is_number_integer())
      addresses_by_port[inbound["port"].get<int>()].insert(inbound.value("listen", "0.0.0.0"));
  }
  std::vector<std::thread> loops;
  const char* pause = std::getenv("QUORVANE_XRAY_INBOUND_PAUSE_MS");
  for (const auto& inbound : config.value("inbounds", Json::array())) {
    if (!inbound.is_object() || !inbound.contains("port") || !inbound["port"].is_number_integer())
      continue;
    const std::string tag = inbound.value("tag", "");
    const std::string protocol = inbound.value("protocol", "");
    Kind kind = Kind::kOther;
    if (tag == "api") {
      kind = Kind::kApi;
    } else if (protocol == "socks") {
      kind = Kind::kSocks;
    } else if (protocol == "http") {
      kind = Kind::kHttp;
    }
    if (pause != nullptr && !loops.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pause)));
    const std::string listen = inbound.value("listen", "0.0.0.0");
    const int port = inbound["port"].get<int>();
    const int fd = open_listener(listen, port, addresses_by_port[port].size() > 1);
    if (fd < 0) fail_to_listen(listen, port, errno);
    loops.emplace_back(accept_loop, fd, kind, tag);
  }
  std::fprintf(stderr, "xray stand-in: started with %zu inbounds\n", loops.size());
  std::fflush(stderr);
  trace.record();  // the core's own run ends only when it is killed; record when it is ready
  for (auto& t : loops) t.join();
  while (true) ::pause();
}

// ---- API client ----

int api_call(const std::string& server, const Json& request, Json& reply) {
  const auto colon = server.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "invalid server address %s\n", server.c_str());
    return 1;
  }
  const int fd = dial(server.substr(0, colon), server.substr(colon + 1));
  if (fd < 0) {
    std::fprintf(stderr, "failed to dial %s: %s\n", server.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string line = request.dump() + "\n";
  send_all(fd, line.data(), line.size());
  std::string answer;
  char ch = 0;
  while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') answer += ch;
  ::close(fd);
  reply = Json::parse(answer, nullptr, false);
  if (!reply.is_object()) {
    std::fprintf(stderr, "no answer from %s\n", server.c_str());
    return 1;
  }
  if (!reply.value("ok", false)) {
    std::fprintf(stderr, "%s\n", reply.value("error", "failed").c_str());
    return 1;
  }
  return 0;
}

int run_api(const std::vector<std::string>& args) {
  // args: statsquery|rmo|ado|lso, --server=<addr>, ...
  if (args.size() < 2 || args[1].rfind("--server=", 0) != 0) {
    std::fprintf(stderr, "usage: xray api <command> --server=<addr> ...\n");
    return 64;
  }
  const std::string& command = args[0];
  const std::string server = args[1].substr(9);
  Json reply;
  if (command == "statsquery") {
    if (const char* file = std::getenv("QUORVANE_XRAY_STATS_OUTPUT")) {
      std::ifstream in(file, std::ios::binary);
      std::cout << in.rdbuf();
      return 0;
    }
    if (int rc = api_call(server, Json{{"op", "stats"}}, reply); rc != 0) return rc;
    std::printf("%s\n", Json{{"stat", reply["stat"]}}.dump(4).c_str());
    return 0;
  }
  if (command == "lso") {
    if (int rc = api_call(server, Json{{"op", "lso"}}, reply); rc != 0) return rc;
    for (const auto& tag : reply["tags"]) std::printf("%s\n", tag.get<std::string>().c_str());
    return 0;
  }
  if (command == "rmo" && args.size() == 3) {
    return api_call(server, Json{{"op", "rmo"}, {"tag", args[2]}}, reply);
  }
  if (command == "ado" && args.size() == 3) {
    std::ifstream in(args[2]);
    std::stringstream text;
    text << in.rdbuf();
    const Json file = Json::parse(text.str(), nullptr, false);
    if (!in || !file.is_object() || !file.contains("outbounds") || !file["outbounds"].is_array()) {
      std::fprintf(stderr, "failed to read outbounds from %s\n", args[2].c_str());
      return 1;
    }
    return api_call(server, Json{{"op", "ado"}, {"outbounds", file["outbounds"]}}, reply);
  }
  std::fprintf(stderr, "unknown api command\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::standin::Trace trace(argc, argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "-config") return run_core(trace, args[1]);
  if (!args.empty() && args[0] == "api") {
    quorvane::standin::finish(trace, run_api({args.begin() + 1, args.end()}));
  }
  std::fprintf(stderr, "xray stand-in: unknown invocation\n");
  quorvane::standin::finish(trace, 64);
}
