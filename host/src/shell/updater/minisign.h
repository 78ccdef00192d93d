#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quorvane::shell::minisign {

// An Ed25519 public key as minisign stores it: key id and key bytes.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the configured key: the base64 text of a two-line minisign public-key file
// ("untrusted comment: ..." then the base64 of "Ed" + key id + key).
Result<PublicKey> parse_public_key(std::string_view config_base64);

// Verifies `data` against a signature given as the base64 text of a minisign signature file
// (untrusted comment, signature line, trusted comment, global signature). Accepts the plain
// ("Ed") and the prehashed ("ED", BLAKE2b-512) forms. On success returns the trusted comment.
Result<std::string> verify(std::string_view data, std::string_view signature_base64,
                           const PublicKey& key);

}  // namespace quorvane::shell::minisign
