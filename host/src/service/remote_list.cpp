/*
 * Reads the service's endpoint-list answer and checks its Ed25519 signature with libsodium.
 * parse_remote_endpoint_response checks only shape and types. verify_list_signature then rebuilds
 * the signed text from the parsed values through build_signed_message, decodes the base64
 * signature and assembles the key from four 64-bit words before verifying. Because the message is
 * rebuilt rather than taken from the received text, any change to how ApiEndpoint or
 * ClientVersionInfo serialize through to_json changes what gets verified.
 */
#include "service/remote_list.h"

#include <sodium.h>

#include "service/strict_json.h"

namespace quorvane::service {
namespace {

constexpr size_t kSignatureBytes = crypto_sign_BYTES;

void sodium_ready() {
  // The function-local static makes sodium_init run only on the first call; later calls find it
  // already done.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

Json endpoint_array(const std::vector<ApiEndpoint>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(to_json(e));
  return out;
}

}  // namespace

std::optional<RemoteEndpointResponse> parse_remote_endpoint_response(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root || !root->is_object()) return std::nullopt;
  RemoteEndpointResponse response;
  if (!strict_json::get(*root, "success", response.success)) return std::nullopt;
  auto data = root->find("data");
  // Absent and null data both return the response without data, but success must still have been
  // read above.
  if (data == root->end() || data->is_null()) return response;
  if (!data->is_object()) return std::nullopt;
  RemoteEndpointData d;
  auto endpoints = read_endpoint_list(*data, "endpoints");
  auto chat = read_endpoint_list(*data, "chat_urls");
  // client_version is required: a missing key gives nullopt here, and that fails the check below.
  auto cv = data->contains("client_version") ? read_client_version_info(data->at("client_version"))
                                             : std::nullopt;
  // Every member must read, or the whole answer is rejected; no partly filled data is returned.
  if (!endpoints || !chat || !cv || !strict_json::get(*data, "version", d.version) ||
      !strict_json::get(*data, "signature", d.signature)) {
    return std::nullopt;
  }
  d.endpoints = std::move(*endpoints);
  d.chat_urls = std::move(*chat);
  d.client_version = std::move(*cv);
  response.data = std::move(d);
  return response;
}

std::optional<std::string> build_signed_message(const std::vector<ApiEndpoint>& endpoints,
                                                const std::vector<ApiEndpoint>& chat_urls,
                                                const ClientVersionInfo& client_version,
                                                std::uint32_t version) {
  // nlohmann::json objects keep their keys sorted, so the dump lists chat_urls, client_version,
  // endpoints, version whatever the insertion order.
  Json message = Json::object();
  message["chat_urls"] = endpoint_array(chat_urls);
  message["client_version"] = to_json(client_version);
  message["endpoints"] = endpoint_array(endpoints);
  message["version"] = version;
  try {
    return message.dump();  // compact; the same escaping as the cache file
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<unsigned char>> decode_base64_strict(std::string_view text) {
  sodium_ready();
  // Each 4 characters decode to at most 3 bytes, and the extra 3 cover a length that is not a
  // multiple of 4. For example, 88 characters give a 69-byte buffer for a 64-byte signature.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // No characters to ignore and no end pointer: anything outside the alphabet, missing or extra
  // padding, or non-zero leftover bits fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::array<unsigned char, 32> assemble_verifying_key(const std::array<std::uint64_t, 4>& words) {
  std::array<unsigned char, 32> key{};
  for (size_t w = 0; w < words.size(); ++w) {
    for (size_t b = 0; b < 8; ++b) {
      // The bytes come out most significant first: b = 0 shifts by 56, so the word
      // 0x0102030405060708 yields bytes 01 through 08.
      key[w * 8 + b] = static_cast<unsigned char>(words[w] >> (56 - 8 * b));
    }
  }
  return key;
}

bool verify_list_signature(const std::vector<ApiEndpoint>& endpoints,
                           const std::vector<ApiEndpoint>& chat_urls,
                           const ClientVersionInfo& client_version, std::uint32_t version,
                           std::string_view signature,
                           const std::array<std::uint64_t, 4>& key_words) {
  sodium_ready();
  auto decoded = decode_base64_strict(signature);
  if (!decoded) return false;
  auto message = build_signed_message(endpoints, chat_urls, client_version, version);
  if (!message) return false;
  const auto key = assemble_verifying_key(key_words);
  // A decoded value of any length other than crypto_sign_BYTES is rejected here, because the
  // libsodium call reads exactly that many bytes from it.
  if (decoded->size() != kSignatureBytes) return false;
  // libsodium decodes the key point and requires a canonical scalar half (RFC 8032).
  return crypto_sign_verify_detached(decoded->data(),
                                     reinterpret_cast<const unsigned char*>(message->data()),
                                     message->size(), key.data()) == 0;
}

}  // namespace quorvane::service
