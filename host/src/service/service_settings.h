#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorvane::service {

// Where the host's own service requests go and which key signs the endpoint list. The build's
// values by default; tests point them at their own stand-in.
struct ServiceSettings {
  std::string web_host;             // the default endpoints' host (and port)
  std::string domestic_probe_host;  // region detection, asked at "/"
  std::string global_probe_host;    // region detection, asked at "/generate_204"
  std::array<std::uint64_t, 4> list_key_words{};
  std::string extra_ca_file;  // trusted besides the system store; empty: none
};

ServiceSettings build_service_settings();

}  // namespace quorvane::service
