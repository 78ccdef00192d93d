// Stand-in for macOS's `networksetup`: the service order listing and the web, secure-web and
// SOCKS proxies and bypass domains per network service, kept in <state>/networksetup.json.
// As on macOS, the proxy verbs address a service by its name, which may differ from its hardware
// port ("hardware_port", the name when absent); a service keeps its settings while its device is
// away, and `route` names the device of the default route ("default_device").
// Knob files in the state directory:
//   networksetup.upper-host     getters print the proxy server upper-cased
//   networksetup.ignore-writes  setters accept and change nothing (the setting "does not take")
//   networksetup.garbled        getters print a port that is not a number
//   networksetup.no-services    the service listing names no service
//   networksetup.list-fails     the service listing fails (its error on standard error, status 4)
//   networksetup.hold           every call waits until the knob is removed
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "standin.h"

namespace {

using quorvane::standin::Json;
using quorvane::standin::knob;

Json default_state() {
  return Json{{"default_device", "en0"},
              {"services", Json::array({Json{{"name", "Wi-Fi"}, {"device", "en0"}},
                                        Json{{"name", "Thunderbolt Bridge"}, {"device", "bridge0"}},
                                        Json{{"name", "USB 10/100/1000 LAN"}, {"device", "en7"}}})},
              {"proxies", Json::object()}};
}

Json off_proxy() { return Json{{"enabled", false}, {"server", ""}, {"port", 0}}; }

bool known_service(const Json& state, const std::string& name) {
  for (const auto& s : state["services"]) {
    if (s["name"] == name) return true;
  }
  return false;
}

Json& service_proxies(Json& state, const std::string& service) {
  Json& all = state["proxies"];
  if (!all.contains(service)) {
    all[service] = Json{{"web", off_proxy()},
                        {"secureweb", off_proxy()},
                        {"socks", off_proxy()},
                        {"bypass", Json::array()}};
  }
  return all[service];
}

// "-getwebproxy" -> "web", "-setsecurewebproxystate" -> "secureweb", ...
std::string kind_of(std::string verb) {
  for (const char* kind : {"secureweb", "web", "socksfirewall"}) {
    if (verb.find(kind) != std::string::npos)
      return std::string(kind) == "socksfirewall" ? "socks" : kind;
  }
  return {};
}

int usage(const std::string& message) {
  std::printf("** Error: %s\n", message.c_str());
  return 4;
}

int not_a_service(const std::string& service) {
  std::printf("%s is not a recognized network service.\n** Error: The parameters were not valid.\n",
              service.c_str());
  return 4;
}

int run(int argc, char** argv) {
  // Holds every call until the test lifts the knob: the caller is then known to be mid-way.
  while (knob("networksetup.hold")) ::usleep(10'000);
  if (argc < 2) return usage("no command given");
  const std::string verb = argv[1];
  quorvane::standin::StateFile file("networksetup", default_state());
  Json& state = file.data();

  if (verb == "-listnetworkserviceorder") {
    if (knob("networksetup.list-fails")) {
      std::fprintf(stderr, "** Error: Unable to read the network service order.\n");
      return 4;
    }
    std::printf("An asterisk (*) denotes that a network service is disabled.\n");
    if (knob("networksetup.no-services")) return 0;
    int n = 0;
    for (const auto& s : state["services"]) {
      const std::string name = s["name"];
      const std::string port = s.value("hardware_port", name);
      std::printf("(%d) %s\n(Hardware Port: %s, Device: %s)\n\n", ++n, name.c_str(), port.c_str(),
                  s["device"].get<std::string>().c_str());
    }
    return 0;
  }
  if (argc < 3) return usage("missing the network service");
  const std::string service = argv[2];
  if (knob("networksetup.no-services") || !known_service(state, service)) {
    return not_a_service(service);
  }
  Json& proxies = service_proxies(state, service);
  const bool ignore_writes = knob("networksetup.ignore-writes");

  if (verb == "-getproxybypassdomains") {
    if (proxies["bypass"].empty()) {
      std::printf("There aren't any bypass domains set on %s.\n", service.c_str());
    }
    for (const auto& d : proxies["bypass"]) std::printf("%s\n", d.get<std::string>().c_str());
    return 0;
  }
  if (verb == "-setproxybypassdomains") {
    Json domains = Json::array();
    for (int i = 3; i < argc; ++i) {
      if (std::string(argv[i]) != "Empty") domains.push_back(argv[i]);
    }
    if (!ignore_writes) {
      proxies["bypass"] = domains;
      file.save();
    }
    return 0;
  }

  const std::string kind = kind_of(verb);
  if (kind.empty()) return usage("unknown command " + verb);
  Json& proxy = proxies[kind];

  if (verb.rfind("-get", 0) == 0) {
    std::string server = proxy["server"];
    if (knob("networksetup.upper-host")) {
      std::transform(server.begin(), server.end(), server.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    std::printf("Enabled: %s\nServer: %s\n", proxy["enabled"].get<bool>() ? "Yes" : "No",
                server.c_str());
    if (knob("networksetup.garbled")) {
      std::printf("Port: (null)\n");
    } else {
      std::printf("Port: %d\n", proxy["port"].get<int>());
    }
    std::printf("Authenticated Proxy Enabled: 0\n");
    return 0;
  }
  if (verb.size() > 5 && verb.compare(verb.size() - 5, 5, "state") == 0) {
    if (argc < 4) return usage("missing on or off");
    const std::string on = argv[3];
    if (on != "on" && on != "off") return usage("state must be on or off");
    if (!ignore_writes) {
      proxy["enabled"] = on == "on";
      file.save();
    }
    return 0;
  }
  // -set...proxy <service> <server> <port>: also switches the proxy on, as the real tool does.
  if (argc < 5) return usage("missing server or port");
  const std::string port = argv[4];
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    return usage("port must be a number");
  }
  if (!ignore_writes) {
    proxy["server"] = argv[3];
    proxy["port"] = std::stoi(port);
    proxy["enabled"] = true;
    file.save();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::standin::Trace trace(argc, argv);
  quorvane::standin::finish(trace, run(argc, argv));
}
