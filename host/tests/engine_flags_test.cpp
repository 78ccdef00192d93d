/*
 * Tests two helpers that work on one string of engine switches separated by spaces.
 * with_disabled_feature puts a feature into the disable-features switch: it merges into a list
 * that is already there rather than adding a second switch, and it collapses stray spaces.
 * disables_gpu tells whether the exact --disable-gpu switch is present. Each case is one input and
 * its expected output.
 */
#include "shell/engine_flags.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace quorvane::shell {
namespace {

struct FlagsCase {
  const char* what;
  const char* flags;
  const char* expected;
};

class DisabledFeature : public ::testing::TestWithParam<FlagsCase> {};

// The engine keeps only the last --disable-features it is given: a list already there must grow,
// never be followed by a second one that would drop it.
TEST_P(DisabledFeature, JoinsTheSwitchesTheEnvironmentGives) {
  EXPECT_EQ(with_disabled_feature(GetParam().flags, "IntensiveWakeUpThrottling"),
            GetParam().expected);
}

// The "a longer name" case shows that a listed feature only counts as the same when its whole name
// matches; a name that merely starts with it gets the feature appended after it.
INSTANTIATE_TEST_SUITE_P(
    EngineFlags, DisabledFeature,
    ::testing::Values(
        FlagsCase{"none", "", "--disable-features=IntensiveWakeUpThrottling"},
        FlagsCase{"others", "  --disable-gpu   --no-sandbox ",
                  "--disable-gpu --no-sandbox --disable-features=IntensiveWakeUpThrottling"},
        FlagsCase{"a list", "--disable-gpu --disable-features=A,B --x",
                  "--disable-gpu --disable-features=A,B,IntensiveWakeUpThrottling --x"},
        FlagsCase{"an empty list",
                  "--disable-features=", "--disable-features=IntensiveWakeUpThrottling"},
        FlagsCase{"already listed", "--disable-features=A,IntensiveWakeUpThrottling",
                  "--disable-features=A,IntensiveWakeUpThrottling"},
        FlagsCase{"a longer name", "--disable-features=IntensiveWakeUpThrottlingX",
                  "--disable-features=IntensiveWakeUpThrottlingX,IntensiveWakeUpThrottling"},
        FlagsCase{"enabled, not disabled", "--enable-features=IntensiveWakeUpThrottling",
                  "--enable-features=IntensiveWakeUpThrottling "
                  "--disable-features=IntensiveWakeUpThrottling"}),
    [](const ::testing::TestParamInfo<FlagsCase>& info) {
      std::string name;
      // gtest test names may hold only letters, digits and underscores, so every other character
      // becomes '_': "an empty list" becomes "an_empty_list".
      for (const char* c = info.param.what; *c != '\0'; ++c) name += std::isalnum(*c) ? *c : '_';
      return name;
    });

TEST(EngineFlags, TellsWhetherTheSwitchesTurnTheGpuOff) {
  EXPECT_TRUE(disables_gpu("--disable-gpu"));
  EXPECT_TRUE(disables_gpu("  --no-sandbox --disable-gpu --disable-background-networking"));
  EXPECT_FALSE(disables_gpu(""));
  // Only the whole switch counts: longer switches that begin with --disable-gpu, or the same words
  // inside another switch's value, do not.
  EXPECT_FALSE(disables_gpu("--disable-gpu-compositing --disable-gpu-rasterization"));
  EXPECT_FALSE(disables_gpu("--enable-features=disable-gpu"));
}

}  // namespace
}  // namespace quorvane::shell
