// Shared fixtures of the tunnel tests: temporary folders, the stand-in tools on PATH with their
// own state and trace, a core installed in a temporary resource directory, small loopback
// servers and a SOCKS5 client.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.h"
#include "support/descriptors.h"
#include "test_files.h"
#include "tunnel/places.h"

namespace quorvane::testing_support {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

inline fs::path standin_dir() { return QUORVANE_STANDIN_DIR; }

using quorvane::testing::ScopedEnv;

// Polls `done` for up to ten seconds; true when it came true. Waits for a child process to
// reach a state, never measures anything.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The stand-in tools first on PATH, with state, knobs and an invocation trace in a temporary
// folder of their own.
class StandinTools {
 public:
  StandinTools()
      : path_("PATH", standin_dir().string() + ":" + std::string(std::getenv("PATH"))),
        state_("QUORVANE_STANDIN_STATE", (dir_.path() / "state").string()),
        trace_("QUORVANE_STANDIN_TRACE", (dir_.path() / "trace").string()) {
    fs::create_directories(dir_.path() / "state");
  }

  fs::path state_dir() const { return dir_.path() / "state"; }

  void knob(const std::string& name, bool on = true) const {
    if (on) {
      write_file(state_dir() / name, "");
    } else {
      fs::remove(state_dir() / name);
    }
  }

  // The argument lists (program name first, as a base name) of every recorded invocation.
  std::vector<std::vector<std::string>> trace() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(read_file(dir_.path() / "trace"));
    for (std::string line; std::getline(lines, line);) {
      auto argv = Json::parse(line)["argv"].get<std::vector<std::string>>();
      argv[0] = fs::path(argv[0]).filename().string();
      calls.push_back(std::move(argv));
    }
    return calls;
  }
  // How many recorded invocations had exactly these arguments.
  int count(const std::vector<std::string>& argv) const {
    int runs = 0;
    for (const auto& call : trace()) runs += call == argv;
    return runs;
  }
  void clear_trace() const { fs::remove(dir_.path() / "trace"); }

  Json state(const std::string& tool) const {
    auto text = read_file(state_dir() / (tool + ".json"));
    return text.empty() ? Json::object() : Json::parse(text);
  }
  void set_state(const std::string& tool, const Json& state) const {
    write_file(state_dir() / (tool + ".json"), state.dump(2));
  }

  // One proxy kind of a network service as the networksetup stand-in holds it.
  Json proxy(const std::string& kind, const std::string& service = "Wi-Fi") const {
    Json s = state("networksetup");
    if (!s.contains("proxies") || !s["proxies"].contains(service)) {
      return Json{{"enabled", false}, {"server", ""}, {"port", 0}};
    }
    return s["proxies"][service][kind];
  }

  // Switches one proxy kind of a network service on or off directly in the stand-in's state.
  void put_proxy(const std::string& kind, bool enabled, const std::string& server, int port,
                 const std::string& service = "Wi-Fi") const {
    Json s = state("networksetup");
    if (!s.contains("services")) {
      s = Json{{"default_device", "en0"},
               {"services", Json::array({Json{{"name", "Wi-Fi"}, {"device", "en0"}}})},
               {"proxies", Json::object()}};
    }
    Json& proxies = s["proxies"][service];
    for (const char* k : {"web", "secureweb", "socks"}) {
      if (!proxies.contains(k)) proxies[k] = Json{{"enabled", false}, {"server", ""}, {"port", 0}};
    }
    if (!proxies.contains("bypass")) proxies["bypass"] = Json::array();
    proxies[kind] = Json{{"enabled", enabled}, {"server", server}, {"port", port}};
    set_state("networksetup", s);
  }

  // Lays out the network services ({"name","device"}, optionally "hardware_port"), with the
  // default route on `device`, and no proxy set anywhere.
  void network(const Json& services, const std::string& device) const {
    set_state(
        "networksetup",
        Json{{"default_device", device}, {"services", services}, {"proxies", Json::object()}});
  }

  // Moves the default route to the network service of `device`.
  void route_to(const std::string& device) const {
    Json s = state("networksetup");
    s["default_device"] = device;
    set_state("networksetup", s);
  }

 private:
  TempDir dir_{"quorvane-standins"};
  ScopedEnv path_;
  ScopedEnv state_;
  ScopedEnv trace_;
};

// A resource directory holding the stand-in core as bin/xray, and a configuration directory.
class CoreInstall {
 public:
  explicit CoreInstall(const std::string& resource_name = "resources") {
    resources_ = dir_.path() / resource_name;
    fs::create_directories(resources_ / "bin");
    fs::copy_file(standin_dir() / "xray", resources_ / "bin" / "xray");
    config_ = dir_.path() / "config";
    places_.resource_dir = [dir = resources_]() -> Result<fs::path> { return dir; };
    places_.config_dir = [dir = config_]() -> Result<fs::path> { return dir; };
  }

  const tunnel::Places& places() const { return places_; }
  fs::path core_path() const { return resources_ / "bin" / "xray"; }
  fs::path config_dir() const { return config_; }
  fs::path root() const { return dir_.path(); }

 private:
  TempDir dir_{"quorvane-core"};
  fs::path resources_;
  fs::path config_;
  tunnel::Places places_;
};

// Claims `port` for this test program until it exits, so that no other test program running
// beside it (ctest runs them in parallel) hands out the same port between the pick and the bind
// of whatever listens on it later. The claim is an abstract socket name: the kernel releases it
// with the process, however that ends, and it leaves no file behind.
inline bool claim_port(std::uint16_t port) {
#ifdef __linux__
  const int fd = support::open_socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "quorvane-test-port-" + std::to_string(port);
  std::copy(name.begin(), name.end(), addr.sun_path + 1);  // sun_path[0] == 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim lasts as long as the program
#else
  (void)port;
  return true;
#endif
}

// A port the kernel's own ephemeral choices cannot take before the test binds it: ports below
// Linux's ephemeral range (32768 and up), free now and claimed from other test programs.
inline std::uint16_t free_port() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below_ephemeral{20000, 32767};
  for (;;) {
    const auto port = static_cast<std::uint16_t>(below_ephemeral(pick));
    if (!claim_port(port)) continue;  // another test program's, or handed out here already
    const int fd = support::open_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (bound) return port;
  }
}

inline int connect_loopback(std::uint16_t port) {
  const int fd = support::open_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool port_accepts(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A listener on 127.0.0.1 that keeps its port taken while it lives.
class HeldPort {
 public:
  // `reuse`: SO_REUSEADDR, as the core's own listeners set it.
  explicit HeldPort(bool reuse = false) {
    fd_ = support::open_socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback server that runs `serve` on each accepted connection in a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve, bool reuse = false)
      : held_(reuse), serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept(held_.fd(), nullptr, nullptr);
        if (client < 0 || stopping_) {
          if (client >= 0) ::close(client);
          return;
        }
        std::lock_guard guard(lock_);
        workers_.emplace_back([this, client] {
          serve_(client);
          ::close(client);
        });
      }
    });
  }
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(held_.fd(), SHUT_RDWR);
    const int poke = connect_loopback(held_.port());
    if (poke >= 0) ::close(poke);
    thread_.join();
    std::lock_guard guard(lock_);
    for (auto& w : workers_) w.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  std::uint16_t port() const { return held_.port(); }

 private:
  HeldPort held_;
  std::function<void(int)> serve_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Echoes every byte back until the client closes.
inline void echo(int fd) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    if (support::send_quietly(fd, buffer, static_cast<std::size_t>(n)) != n) return;
  }
}

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
};

// A one-request-per-connection HTTP server answering by path; counts the requests it served.
class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, HttpReply> routes)
      : routes_(std::move(routes)), server_([this](int fd) { serve(fd); }) {}
  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  int requests() const { return requests_; }

 private:
  void serve(int fd) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    std::istringstream line(head);
    std::string method, path;
    line >> method >> path;
    ++requests_;
    auto it = routes_.find(path);
    HttpReply reply = it == routes_.end() ? HttpReply{404, "text/plain", "not found"} : it->second;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " X\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + reply.body;
    support::send_quietly(fd, out.data(), out.size());
  }

  std::map<std::string, HttpReply> routes_;
  std::atomic<int> requests_{0};
  LoopbackServer server_;
};

// Opens a SOCKS5 tunnel through 127.0.0.1:socks_port to host:target (an IPv4 literal or a
// name); -1 on failure. `reply` receives the server's reply code when it answered.
inline int socks5_open(std::uint16_t socks_port, const std::string& host, std::uint16_t target,
                       int* reply = nullptr) {
  const int fd = connect_loopback(socks_port);
  if (fd < 0) return -1;
  std::string request = {5, 1, 0};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    request += '\1';
    request.append(reinterpret_cast<const char*>(&v4), sizeof(v4));
  } else {
    request += '\3';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>(target >> 8);
  request += static_cast<char>(target & 0xff);
  const unsigned char hello[3] = {5, 1, 0};
  unsigned char answer[10];
  const bool answered =
      ::send(fd, hello, 3, 0) == 3 && ::recv(fd, answer, 2, MSG_WAITALL) == 2 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()) &&
      ::recv(fd, answer, 10, MSG_WAITALL) == 10;
  if (answered && reply != nullptr) *reply = answer[1];
  if (!answered || answer[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int socks5_connect(std::uint16_t socks_port, std::uint16_t target) {
  return socks5_open(socks_port, "127.0.0.1", target);
}

// Lines written to a logger while the capture lives ("[target] [level] message" per line).
class LogCapture {
 public:
  explicit LogCapture(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("[%n] [%l] %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A minimal core configuration: socks and http inbounds, the API inbound, two outbounds.
inline std::string core_config(std::uint16_t socks, std::uint16_t http, std::uint16_t api) {
  return Json{
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       Json::array(
           {Json{{"tag", "socks-in"},
                 {"listen", "127.0.0.1"},
                 {"port", socks},
                 {"protocol", "socks"}},
            Json{{"tag", "http-in"}, {"listen", "127.0.0.1"}, {"port", http}, {"protocol", "http"}},
            Json{{"tag", "api"},
                 {"listen", "127.0.0.1"},
                 {"port", api},
                 {"protocol", "dokodemo-door"}}})},
      {"outbounds", Json::array({Json{{"tag", "proxy"}, {"protocol", "vless"}},
                                 Json{{"tag", "direct"}, {"protocol", "freedom"}}})},
      {"api", {{"tag", "api"}, {"services", {"HandlerService", "StatsService"}}}}}
      .dump(2);
}

}  // namespace quorvane::testing_support
