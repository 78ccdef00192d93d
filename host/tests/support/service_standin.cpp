// The local service stand-in as a program, for the demo and the end-to-end tests:
//   service_standin [--port N] [--config FILE] [--state FILE] [--requests FILE]
// Serves until SIGINT or SIGTERM. Without --config it answers as a healthy service with a signed
// list holding the build's default endpoint and a current release policy. --config takes the
// data-driven JSON form of the stand-in (endpoint_lists, health, releases keyed by the API
// base's path prefix before "/api/v1"; probes keyed by "/" and "/generate_204"; client: the
// front end's calls, keyed by prefix and then by path, each {status, body or body_file}; state or
// state_file: the accounts and settings of the front end's service). --state names a state
// document (the form of fixtures/service/state.json, which is the default); --requests appends one
// JSON line per request received. What a real service would mail (verification codes) is printed
// on standard output.

#include "support/service/service_standin.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "service/build_settings.h"
#include "support/service/service_state.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

nlohmann::json default_config() {
  const std::string base = std::string("https://") + quorvane::service::build::kServiceWebHost;
  nlohmann::json endpoint = {{"url", base + "/api/v1"}, {"region", "global"}, {"priority", 1}};
  nlohmann::json policy = {{"platform", "macos"},    {"release_platform", "darwin-aarch64"},
                           {"available", true},      {"latest_version", "1.0.13"},
                           {"min_version", nullptr}, {"url", base + "/download"},
                           {"changelog", ""}};
  nlohmann::json config;
  config["endpoint_lists"][""] = {{"version", 1},
                                  {"endpoints", nlohmann::json::array({endpoint})},
                                  {"chat_urls", nlohmann::json::array()}};
  config["releases"][""] = {{"body", {{"success", true}, {"data", policy}}}};
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  int port = QUORVANE_STANDIN_SERVICE_PORT;
  std::string config_file;
  std::string requests_file;
  std::string state_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--config") {
      config_file = argv[i + 1];
    } else if (flag == "--state") {
      state_file = argv[i + 1];
    } else if (flag == "--requests") {
      requests_file = argv[i + 1];
    } else {
      std::cerr << "service_standin: unknown argument " << flag << "\n";
      return 2;
    }
  }

  nlohmann::json config = default_config();
  if (!config_file.empty()) {
    std::ifstream in(config_file);
    std::stringstream text;
    text << in.rdbuf();
    config = nlohmann::json::parse(text.str());
  }

  if (!state_file.empty()) config["state_file"] = state_file;
  quorvane::testing::ServiceStandin standin;
  try {
    standin.configure(config);
  } catch (const std::exception& e) {
    std::cerr << "service_standin: " << e.what() << "\n";
    return 2;
  }
  standin.state().on_notice(
      [](const std::string& text) { std::cout << "service_standin: " << text << std::endl; });
  std::mutex log_mutex;
  std::ofstream log;
  if (!requests_file.empty()) log.open(requests_file, std::ios::app);
  standin.on_request([&](const quorvane::testing::RecordedRequest& r) {
    std::lock_guard lock(log_mutex);
    if (log) {
      log << nlohmann::json{{"method", r.method}, {"path", r.path}, {"target", r.target}}.dump()
          << std::endl;
    }
  });
  if (!standin.start(port)) {
    std::cerr << "service_standin: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cout << "service_standin: listening on https://" << standin.host() << std::endl;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  standin.stop();
  return 0;
}
