/*
 * Checks how app_data_dir, app_config_dir and app_log_dir build folders from HOME and the XDG
 * variables. Each table row sets the three variables through ScopedEnv, resolves all three folders
 * and compares them with the expected paths for the platform. Further tests show that having
 * neither HOME nor XDG values is an error naming HOME, and that resolving only computes paths
 * without touching the file system.
 */
#include "support/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "scoped_env.h"

namespace quorvane::paths {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using quorvane::testing::ScopedEnv;

struct Case {
  const char* label;
  // std::nullopt means the variable is unset for the case, as the rows without HOME rely on.
  std::optional<std::string> home, xdg_data, xdg_config;
  std::string data, config, log;
};

#ifdef __APPLE__
const std::vector<Case> kCases = {
    {"home", "/Users/u", std::nullopt, std::nullopt,
     "/Users/u/Library/Application Support/com.quorvane.desktop",
     "/Users/u/Library/Application Support/com.quorvane.desktop",
     "/Users/u/Library/Logs/com.quorvane.desktop"},
};
#else
// Empty or relative XDG values are ignored in favour of HOME, and absolute XDG values win even
// without HOME. Logs sit in "logs" under the data folder.
const std::vector<Case> kCases = {
    {"xdg set", "/home/u", "/xdg/data", "/xdg/config", "/xdg/data/com.quorvane.desktop",
     "/xdg/config/com.quorvane.desktop", "/xdg/data/com.quorvane.desktop/logs"},
    {"xdg unset", "/home/u", std::nullopt, std::nullopt,
     "/home/u/.local/share/com.quorvane.desktop", "/home/u/.config/com.quorvane.desktop",
     "/home/u/.local/share/com.quorvane.desktop/logs"},
    {"xdg empty or relative", "/home/u", "", "relative/config",
     "/home/u/.local/share/com.quorvane.desktop", "/home/u/.config/com.quorvane.desktop",
     "/home/u/.local/share/com.quorvane.desktop/logs"},
    {"xdg without home", std::nullopt, "/xdg/data", "/xdg/config", "/xdg/data/com.quorvane.desktop",
     "/xdg/config/com.quorvane.desktop", "/xdg/data/com.quorvane.desktop/logs"},
};
#endif

TEST(PathsTest, FoldersFollowThePlatformLayout) {
  for (const auto& c : kCases) {
    // Labels failure output with the case, since all rows run in one test.
    SCOPED_TRACE(c.label);
    ScopedEnv env(
        {{"HOME", c.home}, {"XDG_DATA_HOME", c.xdg_data}, {"XDG_CONFIG_HOME", c.xdg_config}});
    const auto data = app_data_dir();
    const auto config = app_config_dir();
    const auto log = app_log_dir();
    ASSERT_TRUE(data) << data.error();
    ASSERT_TRUE(config) << config.error();
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(*data, fs::path(c.data));
    EXPECT_EQ(*config, fs::path(c.config));
    EXPECT_EQ(*log, fs::path(c.log));
  }
}

TEST(PathsTest, NoHomeIsAnError) {
  ScopedEnv env(
      {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  // All three resolvers run under the same empty environment and must each fail.
  for (const auto& result : {app_data_dir(), app_config_dir(), app_log_dir()}) {
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), HasSubstr("HOME"));
  }
}

TEST(PathsTest, ResolvingCreatesNothing) {
  std::string pattern = (fs::temp_directory_path() / "quorvane-paths-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  {
    ScopedEnv env(
        {{"HOME", pattern}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
    ASSERT_TRUE(app_data_dir());
    ASSERT_TRUE(app_config_dir());
    ASSERT_TRUE(app_log_dir());
  }
  // The temporary HOME is still empty, so no resolver created a folder.
  EXPECT_TRUE(fs::is_empty(pattern));
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace quorvane::paths
