#pragma once

// Shared pieces of the self-update tests: temporary folders, files, and minisign key pairs and
// signatures made by the real minisign tool at test time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QByteArray>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace quorvane::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string base64(std::string_view bytes) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-updater-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A minisign key pair made by the real tool at test time, without a password.
class MinisignKeys : public ::testing::Test {
 protected:
  void SetUp() override { make_keys(dir_.path() / "a"); }

  static void make_keys(const fs::path& dir) {
    fs::create_directories(dir);
    std::string cmd = "minisign -G -W -p '" + (dir / "key.pub").string() + "' -s '" + (dir / "key.sec").string() +
                      "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "minisign -G failed";
  }

  // The configured key form: base64 of the whole public-key file.
  std::string configured_key(const std::string& name = "a") const {
    return base64(read_file(dir_.path() / name / "key.pub"));
  }

  // Signs `data` and returns the base64 of the signature file, as a manifest carries it.
  std::string sign(std::string_view data, bool legacy, const std::string& name = "a") const {
    fs::path file = dir_.path() / "package.tar.gz";
    write_file(file, data);
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                      (dir_.path() / name / "key.sec").string() + "' -m '" + file.string() +
                      "' -t 'file:package.tar.gz' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "minisign -S failed";
    return base64(read_file(fs::path(file.string() + ".minisig")));
  }

  TempDir dir_;
};


}  // namespace quorvane::testing
