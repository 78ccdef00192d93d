#pragma once

// Shared pieces of the self-update tests: temporary folders, files, and minisign key pairs and
// signatures made by the real minisign tool at test time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QByteArray>
#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>
#include "test_files.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

inline std::string base64(std::string_view bytes) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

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


// A gzip tar made in memory, entries exactly as given (hostile names included).
struct Entry {
  std::string path;
  std::string content;      // a regular file unless `symlink` or `directory`
  std::string symlink = {};  // link target
  bool directory = false;
};

inline std::string make_package(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (!e.directory && e.symlink.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace quorvane::testing
