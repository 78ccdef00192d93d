// The update commands against the HTTPS service stand-in with packages signed by the real
// minisign tool.
#include "service/app_update.h"

#include <gtest/gtest.h>

#include "service/endpoint_manager.h"
#include "shell/updater/updater_plugin.h"
#include "support/service/service_test_util.h"
#include "update_fixtures.h"

namespace quorvane::service {
namespace {

using quorvane::testing::Entry;
using quorvane::testing::FileRoute;
using quorvane::testing::make_package;
using quorvane::testing::ScratchDir;
using quorvane::testing::ServiceStandin;

// Platform, architecture and the running version 1.0.13 as they appear in the updater URL; publish
// serves the manifest at this path.
constexpr char kManifestPath[] = "/api/v1/updater/darwin/aarch64/1.0.13";
constexpr char kPackagePath[] = "/packages/Quorvane.app.tar.gz";

class UpdateCommands : public quorvane::testing::MinisignKeys {
 protected:
  void SetUp() override {
    // The key fixture is set up before configured_key() is read for the plug-in below.
    MinisignKeys::SetUp();
    ASSERT_TRUE(standin_.start());
    state_ = std::make_unique<EndpointManagerState>(
        EndpointManager(scratch_.cache(), quorvane::testing::settings_for(standin_)));
    plugin_ = std::make_unique<shell::UpdaterPlugin>(shell::UpdaterConfig{{}, configured_key()}, "1.0.13",
                                                     ServiceStandin::ca_file());
    bundle_ = scratch_.path() / "Quorvane.app";
    quorvane::testing::write_file(bundle_ / "Contents/MacOS/quorvane", "old binary");
    // The hooks record every progress event, count exit clean-ups, and give the installer the
    // scratch bundle as the app to replace.
    hooks_.emit_progress = [this](const shell::Json& p) { progress_.push_back(p); };
    hooks_.cleanup_before_exit = [this] { ++cleanups_; };
    hooks_.bundle_path = [this] { return Result<std::filesystem::path>(bundle_); };
  }

  // Builds from plugin_ at call time, so a test that replaces plugin_ changes what the next check
  // uses.
  UpdaterFactory factory() {
    return [this]() -> Result<shell::UpdaterBuilder> { return plugin_->builder(); };
  }

  // Publishes `version` with a package signed by key `signer`.
  void publish(const std::string& version, const std::string& package, const char* notes = "Fixes",
               const std::string& signer = "a", bool content_length = true,
               const std::function<std::string(std::string)>& edit_signature = {}) {
    // Signed with key a unless a test picks b; edit_signature then alters the base64 text before
    // it is published.
    std::string signature = sign(package, false, signer);
    if (edit_signature) signature = edit_signature(std::move(signature));
    nlohmann::json platform = {{"url", "https://" + standin_.host() + kPackagePath},
                               {"signature", signature}};
    nlohmann::json manifest = {{"version", version}, {"platforms", {{"darwin-aarch64", platform}}}};
    // A null notes leaves the field out of the manifest, and the check then reports notes as an
    // empty string.
    if (notes) manifest["notes"] = notes;
    standin_.set_file(kManifestPath, FileRoute{200, manifest.dump(), "application/json"});
    // With content_length false the package is served without a length, which makes each progress
    // event's total null.
    standin_.set_file(kPackagePath, FileRoute{200, package, "application/gzip", content_length});
  }

  shell::CommandOutcome check() { return check_app_update(*state_, pending_, factory(), "1.0.13"); }
  shell::CommandOutcome install() { return install_app_update(pending_, factory(), hooks_); }

  // Big and incompressible enough to arrive in many chunks.
  static std::string new_bundle() {
    // A linear congruential generator seeded with 12345; the top byte of each 32-bit state fills
    // 300000 bytes that compress poorly, so the package spans many download chunks and is the same
    // on every run.
    std::string noise(300000, '\0');
    std::uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
    return make_package({{"Quorvane.app/Contents/MacOS/quorvane", "new binary"},
                         {"Quorvane.app/Contents/Resources/big.bin", noise}});
  }

  ServiceStandin standin_;
  ScratchDir scratch_;
  std::unique_ptr<EndpointManagerState> state_;
  std::unique_ptr<shell::UpdaterPlugin> plugin_;
  PendingUpdate pending_;
  InstallHooks hooks_;
  std::filesystem::path bundle_;
  std::vector<shell::Json> progress_;
  int cleanups_ = 0;
};

TEST(UpdaterEndpointUrl, TrailingSlashesAndUnparsableBases) {
  const std::string expected = "https://h.example/api/v1/updater/darwin/aarch64/1.0.13";
  for (const char* base : {"https://h.example/api/v1", "https://h.example/api/v1/", "https://h.example/api/v1///"}) {
    // Any number of trailing slashes on the base collapse to a single separator before
    // updater/darwin/aarch64/<version>.
    EXPECT_EQ(updater_endpoint_url({base, "global", 0}, "1.0.13"), expected) << base;
  }
  // A base that does not parse as a URL gives no endpoint rather than a malformed string.
  EXPECT_EQ(updater_endpoint_url({"not a url", "global", 0}, "1.0.13"), std::nullopt);
}

TEST_F(UpdateCommands, AnHttpBaseRefusesTheWholeCheck) {
  {
    auto manager = state_->lock();
    // Scoped so the manager lock is released before check() runs.
    manager->merge_remote_endpoints({{"http://" + standin_.host() + "/api/v1", "global", 1}});
  }
  auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("更新端点无效: ")) << refused.error();
}

TEST_F(UpdateCommands, AnUpdaterThatCannotBeBuiltIsNotARefusedList) {
  struct Case {
    const char* name;
    std::string key;
    const char* version;
    bool http_base;
    const char* expected_prefix;
  };
  const Case cases[] = {
      {"unreadable key", "bm90IGEga2V5", "1.0.13", false,
       "构建 updater 失败: invalid updater public key"},
      {"bad running version", configured_key(), "one", false, "构建 updater 失败: "},
      {"http base comes first", "bm90IGEga2V5", "1.0.13", true, "更新端点无效: "},
  };
  // state_ is not reset between cases, so the http-base case has to come last. Its error shows
  // that the endpoint is validated before the updater is built, even when the key is unreadable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.http_base) {
      auto manager = state_->lock();
      manager->merge_remote_endpoints({{"http://" + standin_.host() + "/api/v1", "global", 1}});
    }
    plugin_ = std::make_unique<shell::UpdaterPlugin>(shell::UpdaterConfig{{}, c.key}, c.version,
                                                     ServiceStandin::ca_file());
    auto refused = check();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(c.expected_prefix)) << refused.error();
  }
}

TEST_F(UpdateCommands, CheckStoresTheUpdateAndKeepsItWhenNothingNewer) {
  publish("1.0.14", new_bundle(), nullptr);
  auto found = check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found.value(), (shell::Json{{"version", "1.0.14"}, {"notes", ""}}));

  // Publishing the running version is not an update: the answer is null and the pending 1.0.14
  // stays.
  publish("1.0.13", new_bundle());
  auto none = check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none.value().is_null());
  std::lock_guard lock(pending_.mutex);
  ASSERT_TRUE(pending_.update.has_value()) << "a check that finds nothing keeps the earlier update";
  EXPECT_EQ(pending_.update->version, "1.0.14");
}

TEST_F(UpdateCommands, InstallWithoutCheckAndAfterAFailedDownload) {
  EXPECT_EQ(install().error(), kNoPendingUpdate);
  publish("1.0.14", new_bundle());
  ASSERT_TRUE(check());
  // The manifest still points at the package route, which now answers 500, so the check succeeds
  // but the download fails.
  standin_.set_file(kPackagePath, FileRoute{500, "boom"});
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "下载更新失败: Download request failed with status: 500");
  EXPECT_EQ(install().error(), kNoPendingUpdate) << "a failed download needs a new check";
  // The clean-up hook has not run, because the download failed before any install step.
  EXPECT_EQ(cleanups_, 0);
}

TEST_F(UpdateCommands, ProgressWithAndWithoutContentLength) {
  const std::string package = new_bundle();
  // The same package is served with and without a length. The old binary is rewritten on each pass
  // so the second install again has something to replace.
  for (bool with_length : {true, false}) {
    progress_.clear();
    quorvane::testing::write_file(bundle_ / "Contents/MacOS/quorvane", "old binary");
    publish("1.0.14", package, "n", "a", with_length);
    ASSERT_TRUE(check());
    auto done = install();
    ASSERT_TRUE(done) << done.error();
    ASSERT_GT(progress_.size(), 2u) << "one event per chunk";
    // downloaded must rise strictly with each event and end at the package size, so events report
    // cumulative byte counts.
    std::uint64_t previous = 0;
    for (const auto& event : progress_) {
      EXPECT_GT(event["downloaded"].get<std::uint64_t>(), previous);
      previous = event["downloaded"].get<std::uint64_t>();
      if (with_length) {
        EXPECT_EQ(event["total"], package.size());
      } else {
        EXPECT_TRUE(event["total"].is_null()) << event.dump();
      }
    }
    EXPECT_EQ(previous, package.size());
    EXPECT_EQ(quorvane::testing::read_file(bundle_ / "Contents/MacOS/quorvane"), "new binary");
  }
  EXPECT_EQ(cleanups_, 2) << "the exit clean-up runs before each install";
}

TEST_F(UpdateCommands, UnverifiedPackagesNeverReachTheCleanUp) {
  // A second key pair under b signs the first case, and the configured key a must reject it.
  make_keys(dir_.path() / "b");
  const std::string package = new_bundle();
  struct Case {
    const char* what;
    std::function<void()> publish_it;
  } cases[] = {
      {"another key", [&] { publish("1.0.14", package, "n", "b"); }},
      {"tampered package",
       [&] {
         publish("1.0.14", package);
         // Appending a byte after signing leaves the signature over the original bytes.
         standin_.set_file(kPackagePath, FileRoute{200, package + "x"});
       }},
      {"tampered trusted comment",
       [&] {
         publish("1.0.14", package, "n", "a", true, [](std::string signature) {
           std::string file = QByteArray::fromBase64(QByteArray::fromStdString(signature)).toStdString();
           auto at = file.find("\ntrusted comment: ");  // not the untrusted comment above it
           // 18 is the length of the searched text, so the insertion lands at the start of the
           // trusted comment's value, which minisign's global signature covers.
           file.insert(at + 18, "evil ");
           return quorvane::testing::base64(file);
         });
       }},
  };
  // Each case passes the check but fails as a download error, before the clean-up hook runs, and
  // the old binary stays.
  for (const auto& c : cases) {
    c.publish_it();
    ASSERT_TRUE(check()) << c.what;
    auto failed = install();
    ASSERT_FALSE(failed) << c.what;
    EXPECT_TRUE(failed.error().starts_with("下载更新失败: ")) << c.what << ": " << failed.error();
  }
  EXPECT_EQ(cleanups_, 0);
  EXPECT_EQ(quorvane::testing::read_file(bundle_ / "Contents/MacOS/quorvane"), "old binary");
}

TEST_F(UpdateCommands, FailedInstallRanTheCleanUpAndKeptTheOldBundle) {
  // The second entry climbs out of the bundle with .., so extraction refuses it after the clean-up
  // has already run. The old bundle survives and nothing is written next to it.
  publish("1.0.14", make_package({{"Quorvane.app/a", "x"}, {"Quorvane.app/../escape", "x"}}));
  ASSERT_TRUE(check());
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("安装更新失败: ")) << failed.error();
  EXPECT_EQ(cleanups_, 1);
  EXPECT_EQ(quorvane::testing::read_file(bundle_ / "Contents/MacOS/quorvane"), "old binary");
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "escape"));
}

}  // namespace
}  // namespace quorvane::service
