#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/endpoint.h"

namespace quorvane::service {

// The signed list inside the answer to GET {base}/client/endpoints.
struct RemoteEndpointData {
  std::vector<ApiEndpoint> endpoints;
  std::uint32_t version = 0;
  std::string signature;  // standard base64 of the 64-byte Ed25519 signature
  std::vector<ApiEndpoint> chat_urls;
  ClientVersionInfo client_version;
};

struct RemoteEndpointResponse {
  bool success = false;
  std::optional<RemoteEndpointData> data;  // absent and null both mean no data
};

// Reads the answer strictly (see strict_json); nullopt when it is not a readable response.
std::optional<RemoteEndpointResponse> parse_remote_endpoint_response(std::string_view text);

// The message the service signs, rebuilt from the parsed values: one line of compact JSON with
// the keys chat_urls, client_version, endpoints, version in that order.
std::optional<std::string> build_signed_message(const std::vector<ApiEndpoint>& endpoints,
                                                const std::vector<ApiEndpoint>& chat_urls,
                                                const ClientVersionInfo& client_version,
                                                std::uint32_t version);

// Decodes standard base64 strictly: exact "=" padding, no whitespace, zero trailing bits.
std::optional<std::vector<unsigned char>> decode_base64_strict(std::string_view text);

// The 32-byte verifying key from its four words; word i gives bytes 8i..8i+7, most significant
// byte first.
std::array<unsigned char, 32> assemble_verifying_key(const std::array<std::uint64_t, 4>& words);

// True only when `signature` is a valid Ed25519 signature by the key over the rebuilt message.
bool verify_list_signature(const std::vector<ApiEndpoint>& endpoints,
                           const std::vector<ApiEndpoint>& chat_urls,
                           const ClientVersionInfo& client_version, std::uint32_t version,
                           std::string_view signature,
                           const std::array<std::uint64_t, 4>& key_words);

}  // namespace quorvane::service
