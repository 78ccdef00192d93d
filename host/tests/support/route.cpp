// Stand-in for macOS's `route -n get default`: names the device of the default route, kept as
// "default_device" in <state>/networksetup.json (shared with the networksetup stand-in).
// Knob file: route.no-default (no default route: the lookup fails as the real tool's does).
#include <cstdio>
#include <string>

#include "standin.h"

namespace {

int run(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "-n" || std::string(argv[2]) != "get" ||
      std::string(argv[3]) != "default") {
    std::fprintf(stderr, "route stand-in: only `route -n get default` is known\n");
    return 64;
  }
  if (quorvane::standin::knob("route.no-default")) {
    std::fprintf(stderr, "route: writing to routing socket: not in table\n");
    return 1;
  }
  quorvane::standin::StateFile file("networksetup",
                                    quorvane::standin::Json{{"default_device", "en0"}});
  const std::string device = file.data().value("default_device", "en0");
  std::printf(
      "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
      "  interface: %s\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n",
      device.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::standin::Trace trace(argc, argv);
  quorvane::standin::finish(trace, run(argc, argv));
}
