// The service's answer around a release policy: never crashes; an accepted answer is
// well-formed JSON and any policy in it reads the same on its own.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "service/release_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = parse_release_envelope(text);
  if (!envelope) return 0;
  FUZZ_CHECK(well_formed(text));
  if (envelope->data) {
    auto written = write_platform_release(*envelope->data);
    FUZZ_CHECK(written.has_value());
    auto again = parse_platform_release(*written);
    FUZZ_CHECK(again.has_value() && *again == *envelope->data);
  }
  return 0;
}
