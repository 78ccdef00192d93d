#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/result.h"

namespace quorvane::tunnel {

// Build-time endpoints (test builds point them at local servers).
std::string connectivity_check_url();
std::vector<std::string> ip_echo_urls();

// Milliseconds for one GET of `url` through the SOCKS5 inbound at 127.0.0.1:local_port (names
// resolved here, not by the proxy), 6-second limit; the clock starts before the client is built.
Result<std::uint64_t> probe_tunnel(std::uint16_t local_port,
                                   const std::string& url = connectivity_check_url());

// The first usable answer of the IP-echo services through the same inbound (8 seconds each):
// trimmed, non-empty, under 64 bytes, without "<". The status code is not looked at.
Result<std::string> get_exit_ip(std::uint16_t local_port,
                                const std::vector<std::string>& urls = ip_echo_urls());

// The body as text: decoded with the Content-Type's charset when it is a known one, else UTF-8,
// undecodable bytes replaced. Exposed for tests.
std::string decode_body(const std::string& body, const std::string& content_type);

}  // namespace quorvane::tunnel
