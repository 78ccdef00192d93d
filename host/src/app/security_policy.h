#pragma once

#include <string>

namespace quorvane::app {

// The embedded page's content security policy: scripts only from the app itself or with one of
// `script_hashes` ("'sha256-<base64>'" sources), inline styles allowed, images and connections
// to any https origin and the command channel. The asset packer writes it into the stored
// index.html, the only place the web view takes it from.
template <class Hashes>
std::string content_security_policy(const Hashes& script_hashes) {
  std::string policy = "default-src 'self'; script-src 'self'";
  for (const auto& hash : script_hashes) {
    policy += ' ';
    policy += hash;
  }
  policy +=
      "; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; font-src 'self' data:; "
      "connect-src 'self' https: ipc: http://ipc.localhost";
  return policy;
}

}  // namespace quorvane::app
