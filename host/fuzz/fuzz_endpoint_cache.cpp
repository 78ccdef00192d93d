// endpoint_cache.json reader: never crashes; whatever it accepts is well-formed JSON (no key twice)
// and survives a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "service/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cache = quorvane::service::parse_endpoint_cache(text);
  if (!cache) return 0;
  FUZZ_CHECK(well_formed(text));
  auto written = quorvane::service::write_endpoint_cache(*cache);
  FUZZ_CHECK(written.has_value());
  auto again = quorvane::service::parse_endpoint_cache(*written);
  FUZZ_CHECK(again.has_value() && *again == *cache);
  return 0;
}
