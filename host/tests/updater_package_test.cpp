/*
 * Tests the steps after download. minisign checks a package signature against the configured
 * public key, and install_bundle unpacks an archive and puts it in place of the existing app
 * bundle. Signatures come from the MinisignKeys fixture. Install tests build archives with
 * make_package and then inspect the folder around the bundle. A refused or failed install must
 * leave the old bundle whole and no staging folder behind. FaultyMoves wraps the system rename and
 * exchange with injected errors, so each step of the swap can be made to fail in turn.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "shell/updater/bundle_installer.h"
#include "shell/updater/minisign.h"
#include "update_fixtures.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace quorvane::testing;  // NOLINT(google-build-using-namespace)

TEST_F(MinisignKeys, AcceptsBothSignatureForms) {
  auto key = minisign::parse_public_key(configured_key());
  ASSERT_TRUE(key) << key.error();
  const std::string data = "the package bytes\n";
  for (bool legacy : {false, true}) {
    // Both the current and the legacy signature forms verify. The returned value is the
    // signature's trusted comment.
    auto trusted = minisign::verify(data, sign(data, legacy), *key);
    ASSERT_TRUE(trusted) << "legacy=" << legacy << ": " << trusted.error();
    EXPECT_EQ(*trusted, "file:package.tar.gz");
  }
}

TEST_F(MinisignKeys, RefusesWhatWasNotSignedByTheKey) {
  // A second key pair in subfolder "b". Signatures made with it must not verify against the
  // configured key.
  make_keys(dir_.path() / "b");
  auto key = minisign::parse_public_key(configured_key());
  ASSERT_TRUE(key) << key.error();
  const std::string data = "the package bytes\n";

  EXPECT_FALSE(minisign::verify(data, sign(data, false, "b"), *key)) << "another key";
  EXPECT_FALSE(minisign::verify(data + "x", sign(data, false), *key)) << "tampered package";
  EXPECT_FALSE(minisign::verify(data + "x", sign(data, true), *key)) << "tampered package, legacy";

  // A trusted comment changed after signing breaks the global signature.
  std::string file = QByteArray::fromBase64(QByteArray::fromStdString(sign(data, false))).toStdString();
  // The base64 signature file decodes to text lines, so the trusted comment can be edited in
  // place.
  auto at = file.find("trusted comment: file:");
  ASSERT_NE(at, std::string::npos);
  // 22 is the length of "trusted comment: file:". The replacement has the same length, so only the
  // comment's content changes.
  file.replace(at, 22, "trusted comment: evil:");
  auto tampered = minisign::verify(data, base64(file), *key);
  ASSERT_FALSE(tampered);
  // The error names the trusted comment, which tells this failure apart from a bad signature over
  // the data.
  EXPECT_NE(tampered.error().find("trusted comment"), std::string::npos) << tampered.error();

  // Text that is not base64 at all is refused.
  EXPECT_FALSE(minisign::verify(data, "not base64!", *key));
  // Base64 holding only an untrusted comment line, with no signature lines, is refused.
  EXPECT_FALSE(minisign::verify(data, base64("untrusted comment: x\n"), *key));
}

TEST(MinisignKey, RefusesMalformedConfiguration) {
  // Empty text, non-base64 text and a single-line key file are all refused as public keys.
  for (const char* text : {"", "@@@", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK" /* one line only */}) {
    EXPECT_FALSE(minisign::parse_public_key(text)) << text;
  }
}

// --- install ---------------------------------------------------------------------------------

class InstallBundle : public ::testing::Test {
 protected:
  // Each test starts from a freshly written old bundle and nothing else in the folder.
  void SetUp() override { make_old_bundle(); }

  // Leaves the old bundle alone in the folder.
  void make_old_bundle() {
    // Clears every entry first, including staging folders left by an earlier case. This lets the
    // loop in MovingAsideNeverLosesTheOldBundle reset the folder between cases.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    bundle_ = dir_.path() / "Quorvane.app";
    write_file(bundle_ / "Contents/MacOS/quorvane", "old binary");
    write_file(bundle_ / "Contents/Info.plist", "old plist");
  }

  // Nothing but the bundle (and what the test put there) is left beside it.
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    // Order follows directory_iterator and is unspecified. The callers compare against a
    // single-entry vector, so order does not matter there.
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    return names;
  }

  TempDir dir_;
  fs::path bundle_;
};

TEST_F(InstallBundle, ReplacesTheBundle) {
  // The entry with a third value of "../Resources" must come out as a symbolic link, as checked
  // below.
  auto package = make_package({
      {"Quorvane.app/", "", "", true},
      {"Quorvane.app/Contents/MacOS/quorvane", "new binary"},
      {"Quorvane.app/Contents/Resources/bin/xray", "core"},
      {"Quorvane.app/Contents/Frameworks/Current", "", "../Resources"},
  });
  auto done = install_bundle(package, bundle_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(bundle_ / "Contents/MacOS/quorvane"), "new binary");
  EXPECT_EQ(read_file(bundle_ / "Contents/Resources/bin/xray"), "core");
  // The old bundle is replaced as a whole, not merged, so a file missing from the package
  // disappears.
  EXPECT_FALSE(fs::exists(bundle_ / "Contents/Info.plist")) << "old files must not survive";
  EXPECT_TRUE(fs::is_symlink(bundle_ / "Contents/Frameworks/Current"));
  // No staging folder is left beside the installed bundle.
  EXPECT_EQ(siblings(), std::vector<std::string>{"Quorvane.app"});
}

TEST_F(InstallBundle, RefusedPackagesLeaveTheOldBundleWhole) {
  // Every package here must be refused. After each one the old files are intact, no staging
  // remains, and nothing is written outside the folder. "link climbing out" resolves from Contents
  // up three levels, past the folder holding the bundle. "truncated" keeps only the first 60 bytes
  // of a compressed archive.
  struct Case {
    const char* what;
    std::string package;
  } cases[] = {
      {"absolute path", make_package({{"Quorvane.app/a", "x"}, {"/tmp/quorvane-evil", "x"}})},
      {"dot-dot", make_package({{"Quorvane.app/a", "x"}, {"Quorvane.app/../evil", "x"}})},
      {"link to an absolute path", make_package({{"Quorvane.app/a", "x"}, {"Quorvane.app/etc", "", "/etc"}})},
      {"link climbing out", make_package({{"Quorvane.app/Contents/l", "", "../../../outside"}})},
      {"two top-level folders", make_package({{"Quorvane.app/a", "x"}, {"Other.app/b", "x"}})},
      {"empty archive", make_package({})},
      {"not an archive", std::string("this is not gzip")},
      {"truncated", make_package({{"Quorvane.app/a", std::string(100000, 'z')}}).substr(0, 60)},
  };
  for (const auto& c : cases) {
    auto done = install_bundle(c.package, bundle_);
    EXPECT_FALSE(done) << c.what;
    EXPECT_EQ(read_file(bundle_ / "Contents/MacOS/quorvane"), "old binary") << c.what;
    EXPECT_EQ(read_file(bundle_ / "Contents/Info.plist"), "old plist") << c.what;
    EXPECT_EQ(siblings(), std::vector<std::string>{"Quorvane.app"}) << c.what << ": staging left behind";
    EXPECT_FALSE(fs::exists(dir_.path() / "evil")) << c.what;
  }
  // The absolute-path entry must not have been written at its absolute location.
  EXPECT_FALSE(fs::exists("/tmp/quorvane-evil"));
}

// The system's moves, faulted on cue.
struct FaultyMoves {
  std::optional<std::errc> exchange;  // what the one-step exchange answers; none: there is none
  std::vector<int> failing;           // renames, counted from 1, that fail as on a read-only volume
  bool reoccupy_target = false;       // something re-creates the target once the old bundle is aside

  // Starts from the real system moves and replaces only the ones a case faults.
  BundleMoves moves() const {
    BundleMoves moves = system_bundle_moves();
    if (exchange) {
      // Answers the configured error without touching the disk.
      moves.exchange = [answer = *exchange](const fs::path&, const fs::path&) { return std::make_error_code(answer); };
    } else {
      // A null exchange makes install_bundle take the move-aside path.
      moves.exchange = nullptr;
    }
    // The lambda holds a copy of the FaultyMoves and a shared call counter. Every copy of the
    // returned BundleMoves therefore counts renames together, numbered from 1.
    moves.rename = [*this, real = moves.rename, calls = std::make_shared<int>(0)](const fs::path& from,
                                                                                 const fs::path& to) {
      const int call = ++*calls;
      // Just before the second rename, which the case names identify as the new bundle moving in,
      // a file is written at that rename's target.
      if (reoccupy_target && call == 2) write_file(to / "occupant", "not a bundle");
      if (std::find(failing.begin(), failing.end(), call) != failing.end()) {
        // A listed rename returns this error instead of calling the real rename, so the disk stays
        // as it was.
        return std::make_error_code(std::errc::read_only_file_system);
      }
      return real(from, to);
    };
    return moves;
  }
};

// Where no one-step exchange serves (macOS, some Linux file systems), the old bundle is moved
// aside first; whichever move fails, a whole bundle stays on disk and is found where the error says.
TEST_F(InstallBundle, MovingAsideNeverLosesTheOldBundle) {
  enum class Outcome { kInstalled, kOldAtTarget, kOldInStaging };
  // "exchange unsupported" falls back to moving aside and installs. A busy exchange fails without
  // falling back. With renames 2 and 3 failing, the new bundle cannot move in and the old one
  // cannot move back, so the old bundle exists only in staging as Quorvane.app.old.
  struct Case {
    const char* what;
    FaultyMoves moves;
    Outcome outcome;
  } cases[] = {
      {"no exchange", {std::nullopt, {}}, Outcome::kInstalled},
      {"exchange unsupported by the file system", {std::errc::operation_not_supported, {}}, Outcome::kInstalled},
      {"exchange fails", {std::errc::device_or_resource_busy, {}}, Outcome::kOldAtTarget},
      {"old bundle cannot move aside", {std::nullopt, {1}}, Outcome::kOldAtTarget},
      {"new bundle cannot move in, old one moves back", {std::nullopt, {2}}, Outcome::kOldAtTarget},
      {"neither the new bundle in nor the old one back", {std::nullopt, {2, 3}}, Outcome::kOldInStaging},
      {"target re-created once the old bundle is aside", {std::nullopt, {}, true}, Outcome::kOldInStaging},
  };
  const auto package = make_package({{"Quorvane.app/Contents/MacOS/quorvane", "new binary"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes the folder, so the old bundle is rebuilt before it runs.
    make_old_bundle();
    auto done = install_bundle(package, bundle_, c.moves.moves());
    if (c.outcome == Outcome::kInstalled) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(read_file(bundle_ / "Contents/MacOS/quorvane"), "new binary");
      EXPECT_EQ(siblings(), std::vector<std::string>{"Quorvane.app"});
      continue;
    }
    ASSERT_FALSE(done);
    if (c.outcome == Outcome::kOldAtTarget) {
      EXPECT_EQ(read_file(bundle_ / "Contents/MacOS/quorvane"), "old binary");
      EXPECT_EQ(read_file(bundle_ / "Contents/Info.plist"), "old plist");
      EXPECT_EQ(siblings(), std::vector<std::string>{"Quorvane.app"}) << "staging left behind";
      continue;
    }
    // The staging folder is the only home of the old bundle: it stays, and the error leads to it.
    fs::path staging;
    // Any entry other than the bundle is taken as the staging folder.
    for (const auto& name : siblings()) {
      if (name != "Quorvane.app") staging = dir_.path() / name;
    }
    ASSERT_FALSE(staging.empty()) << "the staging folder holding the old bundle was removed: " << done.error();
    const fs::path old = staging / "Quorvane.app.old";
    EXPECT_EQ(read_file(old / "Contents/MacOS/quorvane"), "old binary");
    EXPECT_EQ(read_file(old / "Contents/Info.plist"), "old plist");
    // The error must contain the old bundle's staging path, so it can be found and moved back by
    // hand.
    EXPECT_NE(done.error().find(old.string()), std::string::npos) << done.error();
  }
}

TEST_F(InstallBundle, MissingBundleIsAnError) {
  // The target bundle does not exist, and the error must say it is missing.
  auto done = install_bundle(make_package({{"Quorvane.app/a", "x"}}), dir_.path() / "Gone.app");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::shell
