/*
 * Tests the application context built from the embedded asset table: its identity, parsed version,
 * main window settings, plugin flags and content security policy. The policy must contain the
 * fixed directives and equal the base policy combined with the embedded script hashes. Version
 * parsing is checked on accepted and rejected strings, and the large-stack builder must either
 * return the context or end the process with status 101.
 */
#include "app/context.h"

#include <gtest/gtest.h>

#include "app/security_policy.h"

namespace quorvane::app {
namespace {

TEST(Context, CompiledInIdentityAndWindow) {
  auto ctx = build_context(shell::embedded_assets());
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->product_name, "Quorvane");
  EXPECT_EQ(ctx->identifier, "com.quorvane.desktop");
  EXPECT_EQ(ctx->version_text, "1.0.13");
  EXPECT_EQ(ctx->version.major, 1u);
  EXPECT_EQ(ctx->version.minor, 0u);
  EXPECT_EQ(ctx->version.patch, 13u);
  EXPECT_EQ(ctx->main_window.label, "main");
  EXPECT_EQ(ctx->main_window.title, "Quorvane");
  EXPECT_EQ(ctx->main_window.inner_size, QSize(900, 700));
  EXPECT_EQ(ctx->main_window.min_inner_size, QSize(800, 600));
  EXPECT_EQ(ctx->plugins["shell"]["open"], true);
  EXPECT_EQ(ctx->content_security_policy, shell::embedded_assets().content_security_policy);
}

TEST(Context, PolicyKeepsTheFixedDirectives) {
  auto ctx = build_context(shell::embedded_assets());
  ASSERT_TRUE(ctx) << ctx.error();
  for (const char* directive :
       {"default-src 'self';", "style-src 'self' 'unsafe-inline';", "img-src 'self' https: data:;",
        "font-src 'self' data:;", "connect-src 'self' https: ipc: http://ipc.localhost"}) {
    EXPECT_NE(ctx->content_security_policy.find(directive), std::string::npos) << directive;
  }
}

TEST(Context, PolicyIsTheBasePolicyWithTheEmbeddedScriptHashes) {
  auto ctx = build_context(shell::embedded_assets());
  ASSERT_TRUE(ctx) << ctx.error();
  // Without at least one hash, the equality below could not show that hashes are added to the
  // policy.
  ASSERT_FALSE(shell::embedded_assets().script_hashes.empty());
  EXPECT_EQ(ctx->content_security_policy,
            content_security_policy(shell::embedded_assets().script_hashes));
}

TEST(Context, VersionParsing) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.0.13", true}, {"0.0.0", true},  {"1.0", false},   {"1.0.13.4", false},
               {"01.0.1", false}, {"1.a.1", false}, {"", false},      {"1..1", false},
               {"4294967296.0.0", false}, {"4294967295.0.0", true}};
  // Each case needs exactly three dot-separated numeric parts with no leading zeros or empty
  // parts, and each part must fit in 32 bits: 4294967295 passes, 4294967296 fails.
  for (const auto& c : cases) EXPECT_EQ(parse_context_version(c.text).ok(), c.ok) << c.text;
}

const shell::EmbeddedAsset* find_nothing(std::string_view) { return nullptr; }

TEST(ContextDeathTest, BrokenContextEndsWithStatus101) {
  // The lookup returns nullptr for every path, so building a context from this table fails.
  shell::AssetTable empty{&find_nothing, {}, {}, 0};
  // EXPECT_EXIT runs the call in a child process and matches the exit code and the stderr message.
  EXPECT_EXIT(build_context_on_large_stack(empty), ::testing::ExitedWithCode(101),
              "generated application context failed during its creation");
}

TEST(Context, LargeStackBuildReturnsTheContext) {
  auto ctx = build_context_on_large_stack(shell::embedded_assets());
  EXPECT_EQ(ctx.identifier, "com.quorvane.desktop");
}

}  // namespace
}  // namespace quorvane::app
