/*
 * Tests StorePlugin's key-value stores through its command interface. load or get_store maps a
 * relative path under the data directory to a numeric rid; get, set, delete and the listing
 * commands act on the in-memory store; only save writes the file. Every command goes through
 * call(), which checks that the command is known and answered exactly once, and ok() unwraps the
 * answer. A second StorePlugin on the same directory stands in for a restart. Other tests cover
 * file modes, failed writes, path checks, size and depth limits, and logging.
 */
#include "shell/plugins/store_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/json_reader.h"
#include "support/log.h"
#include "test_files.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects every answer handed to the callback. A command answered zero or several times fails the
// test, and zero answers still yield an error outcome for the caller to inspect.
CommandOutcome call(Plugin& plugin, std::string_view command, const Json& args) {
  std::vector<CommandOutcome> answers;
  bool known = plugin.handle(command, args, Caller{"main", true}, [&](CommandOutcome outcome) {
    answers.push_back(std::move(outcome));
  });
  EXPECT_TRUE(known) << command;
  EXPECT_EQ(answers.size(), 1u) << command << " must answer exactly once";
  if (answers.empty()) return Error{"no answer"};
  return answers.front();
}

Json ok(const CommandOutcome& outcome) {
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  // A failed outcome yields null Json, so the test goes on after the failure is reported.
  return outcome.ok() ? outcome.value() : Json();
}

using quorvane::testing::read_file;
using quorvane::testing::write_file;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits, so the file-type bits do not spoil
  // comparisons with 0600 or 0700.
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Sorted because directory iteration order is unspecified; a leftover temporary file shows up as
  // an extra name.
  std::sort(names.begin(), names.end());
  return names;
}

class StorePluginTest : public ::testing::Test {
 protected:
  fs::path root() const { return fs::path(tmp_.path().toStdString()); }
  // The fixture does not create this directory, so tests can see whether the plug-in did.
  fs::path data_dir() const { return root() / "data"; }

  // A store file loaded through a fresh plug-in instance, as after a restart.
  std::uint32_t load(StorePlugin& plugin, std::string_view path = "auth.bin") {
    // Fails the test if the load is refused, then returns the rid; the path defaults to auth.bin.
    return ok(call(plugin, "load", {{"path", path}})).get<std::uint32_t>();
  }

  QTemporaryDir tmp_;
};

TEST_F(StorePluginTest, SessionSurvivesANewInstance) {
  const Json profile = {{"id", 7}, {"email", "a@example.com"}, {"user", {{"name", "A"}}}};
  {
    StorePlugin plugin(data_dir());
    auto rid = load(plugin);
    ok(call(plugin, "set", {{"rid", rid}, {"key", "access_token"}, {"value", "tok-1"}}));
    ok(call(plugin, "set", {{"rid", rid}, {"key", "device_db_id"}, {"value", "42"}}));
    ok(call(plugin, "set", {{"rid", rid}, {"key", "user_profile"}, {"value", profile}}));
    ok(call(plugin, "save", {{"rid", rid}}));
  }
  StorePlugin restarted(data_dir());
  auto rid = load(restarted);
  // get answers a two-element array of value and presence; a missing key gives [null, false], and
  // length counts the three saved keys.
  EXPECT_EQ(ok(call(restarted, "get", {{"rid", rid}, {"key", "access_token"}})),
            Json::array({"tok-1", true}));
  EXPECT_EQ(ok(call(restarted, "get", {{"rid", rid}, {"key", "user_profile"}})),
            Json::array({profile, true}));
  EXPECT_EQ(ok(call(restarted, "get", {{"rid", rid}, {"key", "refresh_token"}})),
            Json::array({nullptr, false}));
  EXPECT_EQ(ok(call(restarted, "length", {{"rid", rid}})), 3);
}

TEST_F(StorePluginTest, KeysKeepInsertionOrderThroughUpdatesDeletesAndSaves) {
  StorePlugin plugin(data_dir());
  auto rid = load(plugin);
  // Trace: the three sets give zeta, alpha, mid. Updating alpha keeps its slot, and deleting zeta
  // then setting it again moves it to the end. The result is alpha, mid, zeta, an order the saved
  // file keeps for the next instance.
  for (const char* key : {"zeta", "alpha", "mid"}) {
    ok(call(plugin, "set", {{"rid", rid}, {"key", key}, {"value", key}}));
  }
  ok(call(plugin, "set", {{"rid", rid}, {"key", "alpha"}, {"value", 2}}));  // updated in place
  EXPECT_EQ(ok(call(plugin, "delete", {{"rid", rid}, {"key", "zeta"}})), true);
  ok(call(plugin, "set", {{"rid", rid}, {"key", "zeta"}, {"value", 3}}));  // back at the end

  const Json keys = Json::array({"alpha", "mid", "zeta"});
  EXPECT_EQ(ok(call(plugin, "keys", {{"rid", rid}})), keys);
  EXPECT_EQ(ok(call(plugin, "values", {{"rid", rid}})), Json::array({2, "mid", 3}));
  EXPECT_EQ(ok(call(plugin, "entries", {{"rid", rid}})),
            Json::parse(R"([["alpha",2],["mid","mid"],["zeta",3]])"));
  ok(call(plugin, "save", {{"rid", rid}}));

  StorePlugin restarted(data_dir());
  EXPECT_EQ(ok(call(restarted, "keys", {{"rid", load(restarted)}})), keys);
}

TEST_F(StorePluginTest, OnePathIsOneStore) {
  StorePlugin plugin(data_dir());
  // Before any load, get_store answers null.
  EXPECT_EQ(ok(call(plugin, "get_store", {{"path", "auth.bin"}})), nullptr);
  auto rid = load(plugin);
  ok(call(plugin, "set", {{"rid", rid}, {"key", "k"}, {"value", 1}}));

  // A second load must not re-read the file and drop the unsaved change.
  EXPECT_EQ(load(plugin), rid);
  EXPECT_EQ(ok(call(plugin, "get_store", {{"path", "auth.bin"}})), rid);
  EXPECT_EQ(ok(call(plugin, "has", {{"rid", rid}, {"key", "k"}})), true);

  // A different path gets its own rid and its own contents.
  auto other = load(plugin, "other.json");
  EXPECT_NE(other, rid);
  EXPECT_EQ(ok(call(plugin, "has", {{"rid", other}, {"key", "k"}})), false);
}

TEST_F(StorePluginTest, ChangesReachTheFileOnlyOnSave) {
  StorePlugin plugin(data_dir());
  auto rid = load(plugin);
  ok(call(plugin, "set", {{"rid", rid}, {"key", "a"}, {"value", 1}}));
  // set alone writes nothing; the file first appears on save.
  EXPECT_FALSE(fs::exists(data_dir() / "auth.bin"));
  ok(call(plugin, "save", {{"rid", rid}}));
  ok(call(plugin, "set", {{"rid", rid}, {"key", "b"}, {"value", 2}}));

  // reload goes back to the saved file.
  ok(call(plugin, "reload", {{"rid", rid}}));
  EXPECT_EQ(ok(call(plugin, "entries", {{"rid", rid}})), Json::parse(R"([["a",1]])"));

  // Both clear and reset leave the loaded store empty, even right after a set.
  for (const char* command : {"clear", "reset"}) {
    ok(call(plugin, "set", {{"rid", rid}, {"key", "c"}, {"value", 3}}));
    ok(call(plugin, command, {{"rid", rid}}));
    EXPECT_EQ(ok(call(plugin, "length", {{"rid", rid}})), 0) << command;
  }
  // Deleting an absent key answers false instead of failing, and saving the empty store makes the
  // next instance see zero keys.
  EXPECT_EQ(ok(call(plugin, "delete", {{"rid", rid}, {"key", "a"}})), false);
  ok(call(plugin, "save", {{"rid", rid}}));
  StorePlugin restarted(data_dir());
  EXPECT_EQ(ok(call(restarted, "length", {{"rid", load(restarted)}})), 0);
}

TEST_F(StorePluginTest, UnknownResourceIdsAndBadArgumentsAreRefused) {
  StorePlugin plugin(data_dir());
  auto rid = load(plugin);

  // rid + 1 was never handed out, since this is the only store loaded.
  auto missing = call(plugin, "get", {{"rid", rid + 1}, {"key", "a"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), HasSubstr("store not found"));

  auto no_key = call(plugin, "set", {{"rid", rid}, {"value", 1}});
  ASSERT_FALSE(no_key.ok());
  EXPECT_THAT(no_key.error(), HasSubstr("invalid args `key` for command `set`"));

  // rid must be a non-negative whole number: a numeric string, a negative, a fraction and null are
  // all refused.
  for (const Json& bad : {Json("1"), Json(-1), Json(1.5), Json(nullptr)}) {
    auto outcome = call(plugin, "length", {{"rid", bad}});
    ASSERT_FALSE(outcome.ok()) << bad;
    EXPECT_THAT(outcome.error(), HasSubstr("invalid args `rid` for command `length`"));
  }
  // handle returns false for a command it does not know.
  EXPECT_FALSE(plugin.handle("destroy", Json::object(), Caller{}, [](CommandOutcome) {}));
}

TEST_F(StorePluginTest, SavedFileIsPrivateAndNoTemporaryFileRemains) {
  const mode_t saved_umask = ::umask(0);  // the modes must not depend on the caller's umask
  StorePlugin plugin(data_dir());
  auto rid = load(plugin);
  ok(call(plugin, "set", {{"rid", rid}, {"key", "access_token"}, {"value", "tok"}}));
  ok(call(plugin, "save", {{"rid", rid}}));

  // With umask 0, any narrower mode must come from the plug-in: 0700 for the directory, 0600 for
  // the file, and no temporary name left beside it.
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "auth.bin"), 0600u);
  EXPECT_THAT(names_in(data_dir()), ElementsAre("auth.bin"));

  // A readable file left by someone else is replaced, not rewritten in place.
  fs::permissions(data_dir() / "auth.bin", fs::perms(0644));
  ok(call(plugin, "save", {{"rid", rid}}));
  EXPECT_EQ(mode_of(data_dir() / "auth.bin"), 0600u);
  EXPECT_THAT(names_in(data_dir()), ElementsAre("auth.bin"));
  ::umask(saved_umask);
}

TEST_F(StorePluginTest, FailedRenameReportsAndLeavesNoTemporaryFile) {
  // A directory where the store file should be makes load fail instead of loading as an empty
  // store.
  fs::create_directories(data_dir() / "auth.bin");
  write_file(data_dir() / "auth.bin" / "inside", "keep");
  StorePlugin plugin(data_dir());
  auto load_outcome = call(plugin, "load", {{"path", "auth.bin"}});
  ASSERT_FALSE(load_outcome.ok()) << "a directory is not a store file";

  // Load a store, then put a directory where its file goes.
  auto rid = load(plugin, "session.json");
  ok(call(plugin, "set", {{"rid", rid}, {"key", "k"}, {"value", "v"}}));
  fs::create_directories(data_dir() / "session.json" / "sub");
  // A non-empty directory now sits at the save target, so the save fails with the path in its
  // error. The directory and its contents stay, and no temporary file remains.
  auto saved = call(plugin, "save", {{"rid", rid}});
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error(), HasSubstr("session.json"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "session.json" / "sub"));
  EXPECT_EQ(read_file(data_dir() / "auth.bin" / "inside"), "keep");
  EXPECT_THAT(names_in(data_dir()), ElementsAre("auth.bin", "session.json"));
}

TEST_F(StorePluginTest, FailedWriteKeepsTheOldFile) {
  StorePlugin plugin(data_dir());
  auto rid = load(plugin);
  ok(call(plugin, "set", {{"rid", rid}, {"key", "access_token"}, {"value", "old"}}));
  ok(call(plugin, "save", {{"rid", rid}}));
  const std::string before = read_file(data_dir() / "auth.bin");

  // The file size limit makes the write fail half way, even for root.
  ok(call(plugin, "set", {{"rid", rid}, {"key", "big"}, {"value", std::string(64 * 1024, 'x')}}));
  struct rlimit saved_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  // SIGXFSZ is ignored so that going over the limit makes the write return an error instead of
  // ending the test process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved_limit;
  // 4096 bytes is far below the 64 KiB value, so the write stops partway.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto outcome = call(plugin, "save", {{"rid", rid}});
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ::signal(SIGXFSZ, old_handler);

  // The limit and the handler are restored before any assertion, because a failed ASSERT returns
  // at once; the old file is unchanged and no temporary file remains.
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(read_file(data_dir() / "auth.bin"), before);
  EXPECT_THAT(names_in(data_dir()), ElementsAre("auth.bin"));
}

TEST_F(StorePluginTest, PathsStayInsideTheDataDirectory) {
  // Refused: empty, absolute, parent and dot segments, empty segments, a trailing slash, backslash
  // and drive-letter forms, and an embedded NUL kept by the length-11 string constructor.
  const std::vector<std::string> refused = {
      "",     "/etc/passwd", "../auth.bin", "a/../../auth.bin",
      "a/..", "..",          "./auth.bin",  "a//b",
      "a/",   "a\\..\\b",    "C:\\x.bin",   std::string("auth.bin\0.x", 11)};
  StorePlugin plugin(data_dir());
  for (const std::string& path : refused) {
    for (const char* command : {"load", "get_store"}) {
      auto outcome = call(plugin, command, {{"path", path}});
      EXPECT_FALSE(outcome.ok()) << command << " accepted " << Json(path);
    }
  }
  // Refusal comes before any directory is made, for load and get_store alike.
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_THAT(names_in(root()), ElementsAre());

  // A nested relative path is accepted, and after save its intermediate directories exist with
  // mode 0700.
  auto rid = load(plugin, "nested/dir/settings.json");
  ok(call(plugin, "save", {{"rid", rid}}));
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "nested" / "dir" / "settings.json"));
  EXPECT_EQ(mode_of(data_dir() / "nested"), 0700u);
}

TEST_F(StorePluginTest, UnreadableContentStartsEmptyAndIsKeptUntilSave) {
  fs::create_directories(data_dir());
  // Invalid JSON, an array and a string cannot be read as a store. Each loads as empty, the file
  // is left as it was, and the next save replaces it with an object.
  for (std::string_view text : {"{not json", "[1, 2]", "\"text\""}) {
    write_file(data_dir() / "auth.bin", text);
    StorePlugin plugin(data_dir());
    auto rid = load(plugin);
    EXPECT_EQ(ok(call(plugin, "length", {{"rid", rid}})), 0) << text;
    EXPECT_EQ(read_file(data_dir() / "auth.bin"), text);

    ok(call(plugin, "set", {{"rid", rid}, {"key", "k"}, {"value", true}}));
    ok(call(plugin, "save", {{"rid", rid}}));
    EXPECT_EQ(Json::parse(read_file(data_dir() / "auth.bin")), Json({{"k", true}})) << text;
  }
}

// `depth` levels of arrays around a number.
Json nested(int depth) {
  // nested(0) is 1 and nested(2) is [[1]].
  Json value = 1;
  for (int i = 0; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST_F(StorePluginTest, SetRefusesWhatWouldMakeTheFileTooDeepOrTooLarge) {
  StorePlugin plugin(data_dir());
  auto rid = load(plugin);
  // The two seeded keys let each refusal be checked for leaving both the key set and the old token
  // value untouched.
  ok(call(plugin, "set", {{"rid", rid}, {"key", "token"}, {"value", "t-1"}}));
  ok(call(plugin, "set", {{"rid", rid}, {"key", "device_id"}, {"value", "d-1"}}));

  struct Case {
    std::string key;
    Json value;
    std::string error;
  };
  // The store object is one level; its file may nest as deep as the host reads JSON.
  const Case refused[] = {
      {"deep", nested(support::kMaxJsonDepth),
       "store value refused: the JSON text nests deeper than 256 levels"},
      {"token", nested(support::kMaxJsonDepth), "nests deeper than 256 levels"},
      {"big", std::string(kMaxStoreFileBytes, 'x'), "at most 1048576"},
      {"token", std::string(kMaxStoreFileBytes, 'x'), "at most 1048576"},
  };
  // A value of kMaxJsonDepth arrays sits one level inside the store object, so the file would be
  // one level too deep. A string of kMaxStoreFileBytes characters goes over the size cap once
  // quotes and key are added. Both are refused, for a new key and for replacing an existing one.
  for (const auto& c : refused) {
    auto outcome = call(plugin, "set", {{"rid", rid}, {"key", c.key}, {"value", c.value}});
    ASSERT_FALSE(outcome.ok()) << c.key;
    EXPECT_THAT(outcome.error(), HasSubstr(c.error)) << c.key;
    // Nothing changed: no new key, the old value in its place.
    EXPECT_EQ(ok(call(plugin, "entries", {{"rid", rid}})),
              Json::parse(R"([["token","t-1"],["device_id","d-1"]])"))
        << c.key;
  }

  // Just within both limits: saved, and read back whole by a new instance.
  const Json deepest = nested(support::kMaxJsonDepth - 1);
  // One array fewer puts the file exactly at the depth limit, so it saves and reads back whole.
  ok(call(plugin, "set", {{"rid", rid}, {"key", "deep"}, {"value", deepest}}));
  ok(call(plugin, "save", {{"rid", rid}}));
  const auto size = fs::file_size(data_dir() / "auth.bin");
  EXPECT_LE(size, kMaxStoreFileBytes);
  StorePlugin restarted(data_dir());
  auto again = load(restarted);
  EXPECT_EQ(ok(call(restarted, "get", {{"rid", again}, {"key", "deep"}})),
            Json::array({deepest, true}));

  // A file deeper than the limit (written by anything else) loads as an empty store.
  write_file(data_dir() / "deep.json", "{\"a\":" + nested(support::kMaxJsonDepth).dump() + "}");
  // The deep file is wrapped in an object, so depth is its only fault.
  EXPECT_EQ(ok(call(restarted, "length", {{"rid", load(restarted, "deep.json")}})), 0);
}

TEST_F(StorePluginTest, ValuesNeverReachTheLog) {
  // Logs go to a file under the temporary root, so the test can read every line the plug-in wrote.
  ASSERT_TRUE(log::init(log::Config{.directory = root() / "logs", .to_stdout = false}).ok());
  const std::string secret = "secret-token-5f1c";
  {
    fs::create_directories(data_dir());
    // The unterminated JSON holds the secret, so a parse error that quoted its input would put the
    // secret in the log.
    write_file(data_dir() / "broken.json", "{\"access_token\": \"" + secret);
    StorePlugin plugin(data_dir());
    load(plugin, "broken.json");
    auto rid = load(plugin);
    ok(call(plugin, "set", {{"rid", rid}, {"key", "access_token"}, {"value", secret}}));
    ok(call(plugin, "save", {{"rid", rid}}));
    fs::remove(data_dir() / "auth.bin");
    // A directory in place of auth.bin makes the second save fail and log the path.
    fs::create_directories(data_dir() / "auth.bin" / "blocker");
    EXPECT_FALSE(call(plugin, "save", {{"rid", rid}}).ok());
  }
  log::shutdown();
  const std::string logged = read_file(root() / "logs" / "tervanox.log");
  EXPECT_THAT(logged, HasSubstr("broken.json"));  // the failures were logged...
  EXPECT_THAT(logged, HasSubstr("auth.bin"));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr(secret)));  // ...without the values
}

TEST(WriteFileAtomically, ReplacesContentWithTheGivenMode) {
  QTemporaryDir tmp;
  const fs::path target = fs::path(tmp.path().toStdString()) / "agent.plist";
  write_file(target, "old");
  // An existing file is replaced with the new content and the requested mode, with no temporary
  // name left behind.
  ASSERT_TRUE(write_file_atomically(target, "new content", 0644).ok());
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_THAT(names_in(target.parent_path()), ElementsAre("agent.plist"));

  // A missing parent directory is not created, and the error names the target path.
  auto missing_dir = write_file_atomically(target.parent_path() / "no" / "x", "x", 0600);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_THAT(missing_dir.error(), HasSubstr("no/x"));
}

}  // namespace
}  // namespace quorvane::shell
