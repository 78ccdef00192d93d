/*
 * Checks minisign signatures with libsodium: parse_public_key turns the configured base64 key file
 * into a key id and an Ed25519 key, and verify checks package bytes against a base64 signature
 * file made with that key. Both decode an outer base64 layer into the text of the file, split it
 * into lines, and decode the record line inside it again from base64. verify checks the package
 * signature first and then the global signature over the trusted comment, which it returns only
 * when both hold.
 */
#include "shell/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace quorvane::shell::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm bytes, an 8-byte key id and the 32-byte Ed25519 key: 42 bytes in all.
constexpr std::size_t kKeyRecordBytes = 2 + 8 + 32;
// Algorithm bytes, key id and a 64-byte Ed25519 signature: 74 bytes in all.
constexpr std::size_t kSignatureRecordBytes = 2 + 8 + crypto_sign_BYTES;
constexpr std::size_t kPrehashBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Decoded output is never longer than its base64 text, so this buffer is always large enough; it
  // is trimmed to the real length below.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // With no characters to ignore, decoding stops at the first non-base64 character; the end check
  // then refuses such input instead of keeping the prefix before it.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Lines without their terminators; a final line break is optional, "\r\n" is accepted.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view config_base64) {
  if (sodium_init() < 0) return Error{"the crypto library failed to start"};
  auto file = decode_base64(config_base64);
  if (!file) return Error{"the public key is not valid base64"};
  auto lines = split_lines(as_text(*file));
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return Error{"the public key is not a minisign public key"};
  }
  auto record = decode_base64(lines[1]);
  if (!record || record->size() != kKeyRecordBytes || (*record)[0] != 'E' || (*record)[1] != 'd') {
    return Error{"the public key is not a minisign Ed25519 key"};
  }
  PublicKey key;
  // Bytes 0 and 1 hold the algorithm, bytes 2 to 9 the key id and bytes 10 to 41 the key.
  std::copy_n(record->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(record->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<std::string> verify(std::string_view data, std::string_view signature_base64,
                           const PublicKey& key) {
  if (sodium_init() < 0) return Error{"the crypto library failed to start"};
  auto file = decode_base64(signature_base64);
  if (!file) return Error{"the signature is not valid base64"};
  auto lines = split_lines(as_text(*file));
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return Error{"the signature is not a minisign signature"};
  }
  auto record = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!record || record->size() != kSignatureRecordBytes || !global ||
      global->size() != crypto_sign_BYTES) {
    return Error{"the signature is malformed"};
  }
  // "ED" signs the BLAKE2b-512 digest of the data and "Ed" the data itself; the key id must match
  // before either signature check runs.
  const bool prehashed = (*record)[0] == 'E' && (*record)[1] == 'D';
  const bool plain = (*record)[0] == 'E' && (*record)[1] == 'd';
  if (!prehashed && !plain) return Error{"the signature uses an unknown algorithm"};
  if (!std::equal(key.key_id.begin(), key.key_id.end(), record->begin() + 2)) {
    return Error{"the signature was made with another key (key id mismatch)"};
  }
  const std::uint8_t* signature = record->data() + 10;

  int bad = 0;
  if (prehashed) {
    std::array<std::uint8_t, kPrehashBytes> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                       data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const std::uint8_t*>(data.data()),
                                      data.size(), key.key.data());
  }
  if (bad) return Error{"the signature does not match the package"};

  // The global signature binds the trusted comment to the signature.
  std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  // The signed message is the 64 signature bytes followed by the trusted comment without its
  // prefix, so a changed comment fails here even when the package signature held.
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return Error{"the trusted comment signature does not match"};
  }
  return std::string(trusted);
}

}  // namespace quorvane::shell::minisign
