// Stand-in for macOS's `ioreg -rd1 -c IOPlatformExpertDevice`.
//   QUORVANE_STANDIN_UUID   the IOPlatformUUID to print (a fixed made-up one by default)
//   QUORVANE_IOREG_FAIL     set: complain on standard error and exit 1
//   QUORVANE_IOREG_NO_UUID  set: leave the IOPlatformUUID line out
// Any other arguments than "-rd1 -c IOPlatformExpertDevice" exit 2, so a caller that asks for
// something else is caught.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kDefaultUuid = "5D1C0A3E-7B42-4F19-9E6A-2C8B1D04F7A3";

}  // namespace

int main(int argc, char** argv) {
  const char* expected[] = {"-rd1", "-c", "IOPlatformExpertDevice"};
  bool args_ok = argc == 4;
  for (int i = 0; args_ok && i < 3; ++i) args_ok = std::strcmp(argv[i + 1], expected[i]) == 0;
  if (!args_ok) {
    std::fprintf(stderr, "ioreg stand-in: expected arguments -rd1 -c IOPlatformExpertDevice\n");
    return 2;
  }
  if (std::getenv("QUORVANE_IOREG_FAIL") != nullptr) {
    std::fprintf(
        stderr,
        "ioreg: IOServiceGetMatchingServices failed: (ipc/send) invalid destination port\n");
    return 1;
  }
  const char* uuid = std::getenv("QUORVANE_STANDIN_UUID");
  if (uuid == nullptr) uuid = kDefaultUuid;

  std::printf(
      "+-o IOPlatformExpertDevice  <class IOPlatformExpertDevice, id 0x100000201, registered, "
      "matched, "
      "active, busy 0 (3456 ms), retain 36>\n");
  std::printf("    {\n");
  std::printf(
      "      \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not "
      "serializable\"\n");
  std::printf("      \"#address-cells\" = <02000000>\n");
  std::printf("      \"compatible\" = <\"J316sAP\",\"MacBookPro18,1\",\"AppleARM\">\n");
  std::printf("      \"IOPlatformSerialNumber\" = \"C02ZX0FAKE01\"\n");
  std::printf("      \"manufacturer\" = <\"Apple Inc.\">\n");
  if (std::getenv("QUORVANE_IOREG_NO_UUID") == nullptr) {
    std::printf("      \"IOPlatformUUID\" = \"%s\"\n", uuid);
  }
  std::printf("      \"model\" = <\"MacBookPro18,1\">\n");
  std::printf("      \"IOBusyInterest\" = \"IOCommand is not serializable\"\n");
  std::printf("    }\n");
  std::printf("    \n");
  return 0;
}
