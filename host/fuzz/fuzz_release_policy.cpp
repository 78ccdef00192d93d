// Release-policy reader and evaluation: never crashes; an accepted policy is well-formed JSON (no
// key twice) and survives a write and a second read; a usable published release always has a
// strictly valid latest version and an https URL without credentials.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "service/release_policy.h"
#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = parse_platform_release(text);
  if (!policy) return 0;
  FUZZ_CHECK(well_formed(text));
  auto written = write_platform_release(*policy);
  FUZZ_CHECK(written.has_value());
  auto again = parse_platform_release(*written);
  FUZZ_CHECK(again.has_value() && *again == *policy);

  auto result = policy->result("1.0.13", "macos", "aarch64");
  if (!result) return 0;
  FUZZ_CHECK(result->force_message.empty());
  FUZZ_CHECK(result->status == "ok" || result->status == "update_available" ||
             result->status == "force_update");
  if (policy->available) {
    FUZZ_CHECK(valid_version(result->latest_version));
    auto url = quorvane::support::parse_url(result->update_url);
    FUZZ_CHECK(url.ok() && url->scheme == "https" && url->user.empty() && !url->has_password);
  } else {
    FUZZ_CHECK(result->status == "ok");
  }
  return 0;
}
