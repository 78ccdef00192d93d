// Remote endpoint list reader and signature check: never crashes; an accepted answer is
// well-formed JSON, its signed message can be rebuilt, and no fuzzed signature verifies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "service/remote_list.h"

namespace {

// A verifying key whose private half exists nowhere: nothing may verify under it.
constexpr std::array<std::uint64_t, 4> kUnheldKey = {0xf4d674706003419fULL, 0xadb1108f3b3a6560ULL,
                                                     0x6bf16187e48f86a5ULL, 0x47c628700122933fULL};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = quorvane::service::parse_remote_endpoint_response(text);
  if (!response) return 0;
  FUZZ_CHECK(well_formed(text));
  if (!response->data) return 0;
  const auto& d = *response->data;
  auto message = quorvane::service::build_signed_message(d.endpoints, d.chat_urls, d.client_version,
                                                         d.version);
  FUZZ_CHECK(message.has_value() && plain_json(*message));
  FUZZ_CHECK(!quorvane::service::verify_list_signature(d.endpoints, d.chat_urls, d.client_version,
                                                       d.version, d.signature, kUnheldKey));
  return 0;
}
