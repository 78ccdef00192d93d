/*
 * Exercises the logging setup end to end. Each test gets a fresh temporary root in SetUp, calls
 * init through start() with a nested log directory that does not exist yet, writes through
 * module() and root() loggers, and then parses the files with kLine to check target, level,
 * message and UTC time stamp. Rotation tests size the cap in whole records with record_size and
 * numbered, so the point of each rotation is exact. rotated() reads the rotated files back in the
 * order the rotation made them. Tests that change shared state, such as TZ or a logger's level,
 * put it back before asserting.
 */
#include "support/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/rotating_file_sink.h"
#include "test_files.h"

namespace quorvane::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using quorvane::testing::read_file;

// Capture groups used below are 1 date, 2 time, 3 target, 4 level and 5 message. The whole line
// must match, so a continuation line of a multi-line message is not counted as a record.
const std::regex kLine(
    R"(^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[([^\]]+)\]\[([A-Z]+)\] (.*)$)");
// The optional group 1 is the "_N" suffix used when several rotations fall in one second;
// rotated() reads its number to order the names.
const std::regex kRotatedName(R"(^tervanox_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(_\d+)?\.log$)");

// Splits on '\n' without keeping it. A trailing newline gives no empty last element, so the line
// count equals the record count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Bytes one record takes: "[date][time][target][INFO] message\n".
std::size_t record_size(std::string_view target, std::string_view message) {
  // The literal is the fixed framing of one record, 32 bytes: date in brackets (12), time (10),
  // empty target brackets (2), level (6), one space and the newline. For the 25-character rot
  // target and an 11-character numbered() message this gives 32 + 25 + 11 = 68. Only INFO records
  // have this size, because the level tag length varies.
  return std::string_view("[2024-01-01][00:00:00][][INFO] \n").size() + target.size() +
         message.size();
}

// Produces "YYYY-MM-DD HH:MM:SS" in UTC, a shape whose text order matches time order, so the
// format test can compare stamps as strings.
std::string utc_stamp(std::time_t t) {
  std::tm utc{};
  // gmtime_r ignores TZ, so this bracket stays in UTC while the test runs in an odd local zone.
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed.
    std::string pattern = (fs::temp_directory_path() / "quorvane-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "nested" / "logs";  // not there yet: init must create it
  }

  void TearDown() override {
    // Shutdown first so the next test starts with no sinks attached, then delete the whole tree,
    // rotated files included.
    shutdown();
    fs::remove_all(root_);
  }

  // By default the cap is the library's kMaxFileBytes and two rotated files are kept. Standard
  // output is off, so the file is the only receiver. A failed ASSERT here returns from start only,
  // not from the calling test.
  void start(std::size_t max_bytes = kMaxFileBytes, std::size_t keep = 2) {
    const Status status = init(Config{.directory = dir_,
                                      .stem = "tervanox",
                                      .max_bytes = max_bytes,
                                      .keep_rotated = keep,
                                      .to_stdout = false});
    ASSERT_TRUE(status) << status.error();
  }

  // The live file is always the stem plus ".log" inside dir_. Reassigning dir_, as the shutdown
  // test does, moves every helper with it.
  fs::path current() const { return dir_ / "tervanox.log"; }

  // Rotated files, oldest first as the rotation made them (time stamp, then numeric suffix).
  std::vector<std::string> rotated() const {
    // The key is (stamp, suffix) and the value is the file name, so sorting orders by stamp and
    // then by numeric suffix.
    std::vector<std::pair<std::pair<std::string, int>, std::string>> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name == "tervanox.log") continue;
      std::smatch match;
      if (!std::regex_match(name, match, kRotatedName)) continue;
      // An unsuffixed name gets 0 and sorts before "_1" of the same second. stoi makes "_10"
      // follow "_9", which plain text order would not.
      const int suffix = match[1].matched ? std::stoi(match[1].str().substr(1)) : 0;
      // The 9 skipped characters are the stem and its underscore. The next 19 are the
      // YYYY-MM-DD_HH-MM-SS stamp, which sorts correctly as text.
      found.push_back({{name.substr(9, 19), suffix}, name});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& [key, name] : found) names.push_back(name);
    return names;
  }

  // Lists every entry, rotated or not, so tests can show that no stray file remains.
  std::vector<std::string> all_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Messages of the records in a file, in order.
  static std::vector<std::string> messages(const fs::path& path) {
    std::vector<std::string> result;
    for (const auto& line : lines_of(read_file(path))) {
      std::smatch match;
      // Lines that do not match kLine are skipped, so only record messages come back. Continuation
      // lines and pre-existing non-record bytes are dropped.
      if (std::regex_match(line, match, kLine)) result.push_back(match[5].str());
    }
    return result;
  }

  fs::path root_;
  fs::path dir_;
};

// A fixed-width message so every record has the same size.
std::string numbered(int i) {
  char text[16];
  // "record %04d" is 11 characters for 0..9999, which keeps record_size exact.
  std::snprintf(text, sizeof text, "record %04d", i);
  return text;
}

TEST_F(LogTest, WritesUtcLinesWithTargetAndUpperCaseLevelOnlyFromInfoUp) {
  // Far from UTC with an odd offset: local time stamps could not pass for UTC.
  const char* saved_tz = std::getenv("TZ");
  const std::string old_tz = saved_tz ? saved_tz : "";
  // This POSIX TZ value puts local time 5:45 ahead of UTC, and tzset makes the C library use it at
  // once.
  setenv("TZ", "NPT-5:45", 1);
  tzset();

  start();
  const auto logger = module("format");
  // before and after bracket every write. Stamps have whole seconds, so equality at either end is
  // allowed.
  const std::string before = utc_stamp(std::time(nullptr));
  logger->trace("trace line");
  logger->debug("debug line");
  logger->info("info line {}", 1);
  logger->warn("warn line");
  logger->error("error line");
  logger->critical("critical line");
  root()->info("root line");
  const std::string after = utc_stamp(std::time(nullptr));

  // TZ is restored before any ASSERT can return early, so a failure does not leave later tests in
  // the odd zone.
  if (saved_tz) {
    setenv("TZ", old_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  struct Expected {
    std::string target, level, message;
  };
  // Trace and debug never reach the file, critical is written with the ERROR tag, and root records
  // carry the bare root target.
  const std::vector<Expected> expected = {
      {"tervanox_desktop_lib::format", "INFO", "info line 1"},
      {"tervanox_desktop_lib::format", "WARN", "warn line"},
      {"tervanox_desktop_lib::format", "ERROR", "error line"},
      {"tervanox_desktop_lib::format", "ERROR", "critical line"},
      {"tervanox_desktop_lib", "INFO", "root line"},
  };
  const auto lines = lines_of(read_file(current()));
  ASSERT_EQ(lines.size(), expected.size()) << read_file(current());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, kLine)) << lines[i];
    const std::string stamp = match[1].str() + " " + match[2].str();
    EXPECT_LE(before, stamp) << lines[i];
    EXPECT_GE(after, stamp) << lines[i];
    EXPECT_EQ(match[3], expected[i].target);
    EXPECT_EQ(match[4], expected[i].level);
    EXPECT_EQ(match[5], expected[i].message);
  }
}

TEST_F(LogTest, SinkFilterDropsDebugEvenWhenALoggerLetsItThrough) {
  start();
  const auto logger = module("chatty");
  // Raising the logger to trace shows that the file's own threshold, not the logger's, drops debug
  // and trace.
  logger->set_level(spdlog::level::trace);
  logger->debug("debug line");
  logger->trace("trace line");
  logger->set_level(spdlog::level::info);  // loggers are shared by the whole test program
  logger->info("info line");
  EXPECT_THAT(messages(current()), ElementsAre("info line"));
}

TEST_F(LogTest, MessageWithLineBreaksAndBracesIsOneVerbatimRecord) {
  start();
  const std::string message = "first {} line\nsecond line";
  // Passed as the only argument, so "{}" is not a format slot and the text is written as given.
  root()->info(message);
  const std::string text = read_file(current());
  const std::string prefix_end = "[tervanox_desktop_lib][INFO] ";
  ASSERT_THAT(text, HasSubstr(prefix_end));
  // Everything after the single prefix is the message plus one newline. The embedded line break is
  // written raw, and the second line gets no prefix of its own.
  EXPECT_EQ(text.substr(text.find(prefix_end) + prefix_end.size()), message + "\n");
  EXPECT_EQ(text.find(prefix_end), text.rfind(prefix_end)) << "more than one record";
}

TEST_F(LogTest, LoggersTakenBeforeInitWriteOnceSinksAreAdded) {
  const auto early = module("early");
  early->info("before init");  // no sinks yet: dropped, not an error
  start();
  early->info("after init");
  EXPECT_THAT(messages(current()), ElementsAre("after init"));
  EXPECT_EQ(early->name(), "tervanox_desktop_lib::early");
  // module returns the same logger for the same name, so the early handle is the one that init
  // gave sinks to.
  EXPECT_EQ(module("early"), early);
  EXPECT_EQ(root(), root());
  EXPECT_EQ(root()->name(), "tervanox_desktop_lib");
  EXPECT_NE(module("other"), early);
}

TEST_F(LogTest, ModuleLoggersAndRootShareOneFileInOrder) {
  start();
  module("alpha")->info("one");
  root()->info("two");
  module("beta")->error("three");
  module("alpha")->warn("four");
  const auto lines = lines_of(read_file(current()));
  std::vector<std::string> targets;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
    // Pairs target with message for each line, so the check covers both who wrote and the order
    // across loggers.
    targets.push_back(match[3].str() + " " + match[5].str());
  }
  EXPECT_THAT(targets,
              ElementsAre("tervanox_desktop_lib::alpha one", "tervanox_desktop_lib two",
                          "tervanox_desktop_lib::beta three", "tervanox_desktop_lib::alpha four"));
}

TEST_F(LogTest, ShutdownDetachesTheFileAndInitCanTargetAnotherDirectory) {
  start();
  root()->info("first run");
  shutdown();
  // After shutdown, records are dropped rather than written to the old file.
  root()->info("between runs");
  EXPECT_THAT(messages(current()), ElementsAre("first run"));

  const fs::path first = dir_;
  // current() follows dir_, so from here on the helpers read the second directory.
  dir_ = root_ / "second";
  start();
  root()->info("second run");
  EXPECT_THAT(messages(current()), ElementsAre("second run"));
  EXPECT_THAT(messages(first / "tervanox.log"), ElementsAre("first run"));
}

TEST_F(LogTest, RecordThatWouldPassTheCapStartsAFreshFile) {
  const std::string target = "tervanox_desktop_lib::rot";
  const std::size_t size = record_size(target, numbered(0));
  // With 68-byte rot records the cap is 136. Two records fill it exactly, and a third would bring
  // it to 204.
  start(2 * size);
  const auto logger = module("rot");
  logger->info(numbered(0));
  logger->info(numbered(1));
  // Exactly at the cap is still within it.
  EXPECT_EQ(fs::file_size(current()), 2 * size);
  EXPECT_THAT(rotated(), ::testing::IsEmpty());

  logger->info(numbered(2));
  const auto names = rotated();
  ASSERT_EQ(names.size(), 1u);
  // The full file is moved aside before the third record is written, so a record never splits
  // across files.
  EXPECT_THAT(messages(dir_ / names[0]), ElementsAre(numbered(0), numbered(1)));
  EXPECT_THAT(messages(current()), ElementsAre(numbered(2)));
}

TEST_F(LogTest, ManyRotationsKeepTheTwoNewestRotatedFilesAndNoGap) {
  const std::size_t size = record_size("tervanox_desktop_lib::rot", numbered(0));
  // The 204-byte cap holds three records. Records 0..38 fill thirteen files and 39 starts the next
  // one; only the last two rotated files survive.
  start(3 * size);
  // 40 records, 3 per file: 13 rotations, most of them within one second, so the rotated
  // names need suffixes beyond "_9" and their order must still be right.
  const auto logger = module("rot");
  for (int i = 0; i < 40; ++i) logger->info(numbered(i));

  const auto names = rotated();
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names) EXPECT_TRUE(std::regex_match(name, kRotatedName)) << name;
  // Nothing else remains, which shows that older rotated files were deleted, not just left out of
  // rotated().
  EXPECT_THAT(all_files(), ::testing::UnorderedElementsAre(names[0], names[1], "tervanox.log"));
  EXPECT_THAT(messages(dir_ / names[0]), ElementsAre(numbered(33), numbered(34), numbered(35)));
  EXPECT_THAT(messages(dir_ / names[1]), ElementsAre(numbered(36), numbered(37), numbered(38)));
  EXPECT_THAT(messages(current()), ElementsAre(numbered(39)));
}

TEST_F(LogTest, RecordLargerThanTheCapGoesWholeIntoItsOwnFile) {
  const std::size_t size = record_size("tervanox_desktop_lib::rot", numbered(0));
  start(2 * size, 5);
  const auto logger = module("rot");
  // The big record is 32 + 25 + 340 = 397 bytes, almost three times the 136-byte cap.
  const std::string big(5 * size, 'x');
  logger->info(numbered(0));
  logger->info(big);
  logger->info(numbered(2));

  const auto names = rotated();
  ASSERT_EQ(names.size(), 2u);
  // The file with record 0 rotates when big arrives. big then lands alone in the empty file, and
  // that file is rotated in turn when record 2 needs room.
  EXPECT_THAT(messages(dir_ / names[0]), ElementsAre(numbered(0)));
  EXPECT_THAT(messages(dir_ / names[1]), ElementsAre(big));
  EXPECT_THAT(messages(current()), ElementsAre(numbered(2)));
}

TEST_F(LogTest, ExistingCurrentFileCountsTowardsTheCap) {
  const std::size_t size = record_size("tervanox_desktop_lib::rot", numbered(0));
  const std::size_t cap = 4 * size;
  fs::create_directories(dir_);
  // 4*68 - 68 + 1 = 205 bytes, so one 68-byte record makes 273, one past the 272-byte cap.
  const std::string earlier(cap - size + 1, 'e');
  std::ofstream(current(), std::ios::binary) << earlier;

  start(cap);
  module("rot")->info(numbered(0));
  const auto names = rotated();
  ASSERT_EQ(names.size(), 1u);
  // The earlier content is moved byte for byte, not parsed or cut.
  EXPECT_EQ(read_file(dir_ / names[0]), earlier);
  EXPECT_THAT(messages(current()), ElementsAre(numbered(0)));
}

TEST_F(LogTest, RotationDeletesOnlyOldRotatedFilesOfItsOwnStem) {
  fs::create_directories(dir_);
  // Both files already have the rotation shape. With keep_rotated 2, the new rotation makes three,
  // and the one with the oldest stamp must go.
  const std::vector<std::string> old_rotated = {"tervanox_2001-01-01_00-00-00.log",
                                                "tervanox_2002-01-01_00-00-00_1.log"};
  // Each name differs from the rotation shape in one way (no time, another stem, wrong extension
  // or an extra suffix), so all of them must survive.
  const std::vector<std::string> unrelated = {"tervanox_notes.log",
                                              "tervanox_2001-01-01.log",
                                              "other_2001-01-01_00-00-00.log",
                                              "tervanox.log.bak",
                                              "tervanox_2001-01-01_00-00-00.gz",
                                              "tervanox_2001-01-01_00-00-00.log.1",
                                              "tervanoxx_2001-01-01_00-00-00.log"};
  for (const auto& name : old_rotated) std::ofstream(dir_ / name) << "old";
  for (const auto& name : unrelated) std::ofstream(dir_ / name) << "keep";

  const std::size_t size = record_size("tervanox_desktop_lib::rot", numbered(0));
  // The cap is one record, so the first record fits exactly and the second triggers the single
  // rotation.
  start(size);
  module("rot")->info(numbered(0));
  module("rot")->info(numbered(1));  // one rotation

  for (const auto& name : unrelated) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_FALSE(fs::exists(dir_ / old_rotated[0])) << "the oldest rotated file must go";
  EXPECT_TRUE(fs::exists(dir_ / old_rotated[1]));
  const auto names = rotated();
  ASSERT_EQ(names.size(), 2u);
  // The surviving old file sorts first because its stamp is earlier than the time of the new
  // rotation.
  EXPECT_EQ(names[0], old_rotated[1]);
  EXPECT_THAT(messages(dir_ / names[1]), ElementsAre(numbered(0)));
}

TEST_F(LogTest, InitReportsADirectoryThatCannotBeCreated) {
  fs::create_directories(dir_.parent_path());
  // A regular file at dir_ makes directory creation fail.
  std::ofstream(dir_) << "a file where the directory should be";
  // Only directory and to_stdout are set; every other field takes its Config default.
  const Status status = init(Config{.directory = dir_, .to_stdout = false});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error(), HasSubstr(dir_.string()));
  // A failed init leaves logging callable, with records going nowhere.
  EXPECT_NO_THROW(root()->info("nowhere to go"));
}

TEST_F(LogTest, LostDirectoryDoesNotThrowAndLoggingResumesAfterRotation) {
  const std::size_t size = record_size("tervanox_desktop_lib::rot", numbered(0));
  start(2 * size);
  const auto logger = module("rot");
  logger->info(numbered(0));
  // On POSIX the open handle still refers to the unlinked file, so record 1 is written but lost.
  fs::remove_all(dir_);
  EXPECT_NO_THROW({
    logger->info(numbered(1));  // into the unlinked file
    logger->info(numbered(2));  // rotation finds no file to move and starts over
    logger->info(numbered(3));
  });
  // Records 0 and 1 fill the 136-byte cap, so record 2 triggers rotation. The new current file
  // holds 2 and 3, which shows its directory was made again.
  EXPECT_THAT(messages(current()), ElementsAre(numbered(2), numbered(3)));
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLinesAndLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  // The targets t0..t3 all have the same length, so every record is 67 bytes and the 20-record cap
  // is 1340 bytes.
  const std::size_t size = record_size("tervanox_desktop_lib::t0", numbered(0));
  start(20 * size, 1000);  // keep everything so nothing can hide a lost record
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const auto logger = module("t" + std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) logger->info(numbered(i));
    });
  }
  for (auto& thread : threads) thread.join();

  std::multiset<std::string> seen;
  std::vector<std::string> files = rotated();
  files.push_back("tervanox.log");
  for (const auto& name : files) {
    // No file, rotated or live, may pass the cap, even with writers racing.
    EXPECT_LE(fs::file_size(dir_ / name), 20 * size) << name;
    for (const auto& line : lines_of(read_file(dir_ / name))) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
      // Whole-line matching catches interleaved writes, and the multiset comparison catches both
      // lost and doubled records.
      seen.insert(match[3].str() + " " + match[5].str());
    }
  }
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      expected.insert("tervanox_desktop_lib::t" + std::to_string(t) + " " + numbered(i));
    }
  }
  EXPECT_EQ(seen, expected);
}

TEST(RotatedNameTest, NamesAreRecognisedOnlyInTheRotationShape) {
  const auto when = std::chrono::system_clock::from_time_t(1'700'000'000);  // 2023-11-14 22:13:20
  // The stamp is UTC, and the optional index is joined with an underscore before the extension.
  EXPECT_EQ(rotated_name("tervanox", when), "tervanox_2023-11-14_22-13-20.log");
  EXPECT_EQ(rotated_name("tervanox", when, 12), "tervanox_2023-11-14_22-13-20_12.log");

  struct Case {
    std::string name;
    bool rotated;
  };
  const std::vector<Case> cases = {
      {"tervanox_2023-11-14_22-13-20.log", true},
      {"tervanox_2023-11-14_22-13-20_3.log", true},
      {"tervanox.log", false},
      {"tervanox_2023-11-14.log", false},
      {"tervanox_2023-11-14_22-13-2x.log", false},
      {"tervanox_2023-11-14 22-13-20.log", false},
      {"tervanox_2023-11-14_22-13-20.txt", false},
      {"other_2023-11-14_22-13-20.log", false},
      {"tervanoxx_2023-11-14_22-13-20.log", false},
  };
  // Matching uses the given stem. A longer stem with the same prefix, another stem, a bad digit, a
  // space or a wrong extension are all refused.
  for (const auto& c : cases) EXPECT_EQ(is_rotated_name(c.name, "tervanox"), c.rotated) << c.name;
}

}  // namespace
}  // namespace quorvane::log
