/*
 * Checks run_process and the lossy text decoders. run_process starts a program directly by name or
 * path with an argument list, an optional timeout and standard input. It returns either a
 * ProcessOutput with the exit code and both streams, or an error text. Scripts written by
 * write_script into a TempDir stand in for programs with chosen behaviour or permissions. The last
 * test checks that decode_lossy replaces invalid byte sequences and that decode_lossy_trimmed also
 * strips white space at both ends.
 */
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "test_files.h"

namespace quorvane::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using quorvane::testing::TempDir;

// Writes a shell script with the given body and then sets perms exactly, so a test can make one
// that cannot be executed.
void write_script(const fs::path& path, const std::string& body, fs::perms perms) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, perms);
}

TEST(RunProcessTest, PassesArgumentsVerbatimWithoutAShell) {
  // printf reuses the "%s|" format for each further argument, so the output lists every argument
  // followed by "|". A shell would have expanded $HOME and *, split the words and tripped on the
  // quote.
  const std::vector<std::string> args = {"%s|", "two words", "$HOME", "it's", "a;b", "", "*"};
  const auto output = run_process("printf", args);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->exit_code, 0);
  EXPECT_TRUE(output->success());
  EXPECT_EQ(output->std_out, "two words|$HOME|it's|a;b||*|");
  EXPECT_EQ(output->std_err, "");
}

TEST(RunProcessTest, ReportsExitCodeAndBothStreams) {
  struct Case {
    std::string script;
    int exit_code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"echo partial; echo 'no such thing' >&2; exit 3", 3, "partial\n", "no such thing\n"},
      {"exit 255", 255, "", ""},
      {"kill -9 $$", -1, "", ""},  // ended by a signal: no exit code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto output = run_process("sh", {"-c", c.script});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, c.exit_code);
    // success() is true only for exit code 0, never for an ending by signal.
    EXPECT_EQ(output->success(), c.exit_code == 0);
    EXPECT_EQ(output->std_out, c.out);
    EXPECT_EQ(output->std_err, c.err);
  }
}

TEST(RunProcessTest, FeedsStandardInputThenClosesIt) {
  const std::string big(256 * 1024, 'z');  // more than a pipe buffer holds
  for (const std::string& input : {std::string("line one\nline two"), std::string(), big}) {
    // cat only ends on end of input: without the close this would time out.
    const auto output = run_process("cat", {}, 20s, input);
    ASSERT_TRUE(output) << output.error();
    // The output equals the input for the empty string and for input larger than a pipe buffer, so
    // writing and reading do not block each other.
    EXPECT_EQ(output->std_out, input);
  }
  // A child that never reads its input must not take the host down with a broken pipe.
  const auto ignored = run_process("sh", {"-c", "exit 4"}, 20s, big);
  ASSERT_TRUE(ignored) << ignored.error();
  EXPECT_EQ(ignored->exit_code, 4);
}

TEST(RunProcessTest, ProgramsThatCannotStartGiveTheSystemsText) {
  TempDir dir;
  const fs::path not_executable = dir.path() / "plain-file";
  write_script(not_executable, "echo never", fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::string program;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"quorvane-no-such-program", "No such file or directory (os error 2)"},
      {(dir.path() / "missing").string(), "No such file or directory"},
      {not_executable.string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto output = run_process(c.program, {"x"});
    ASSERT_FALSE(output);
    EXPECT_THAT(output.error(), HasSubstr(c.text));
  }
}

TEST(RunProcessTest, LooksProgramsUpOnThePathOfTheMoment) {
  TempDir dir;
  write_script(dir.path() / "quorvane-probe", "echo found \"$1\"", fs::perms::owner_all);
  // Not found before PATH changes, which shows the lookup happens at each call.
  ASSERT_FALSE(run_process("quorvane-probe", {}));

  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  const auto output = run_process("quorvane-probe", {"now"});
  // PATH is restored before any ASSERT could return early.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->std_out, "found now\n");
}

TEST(RunProcessTest, TimeOutKillsTheChild) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  const auto output =
      run_process("sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"}, 300ms);
  ASSERT_FALSE(output);
  // The error text gives the timeout in milliseconds.
  EXPECT_EQ(output.error(), "timed out after 300 ms");

  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Killed and reaped: the process id no longer names a process.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunProcessTest, WorksFromPlainThreadsAtTheSameTime) {
  constexpr int kThreads = 6;
  // Each thread writes only its own slot, so no lock is needed; optional lets a slot stay empty
  // until its thread fills it.
  std::vector<std::optional<Result<ProcessOutput>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &results] {
      // With sh -c, the argument after the script becomes $0, so each thread's output names its
      // index.
      results[i].emplace(run_process("sh", {"-c", "echo $0; echo err$0 >&2", std::to_string(i)}));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    const auto& output = *results[i];
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->std_out, std::to_string(i) + "\n");
    EXPECT_EQ(output->std_err, "err" + std::to_string(i) + "\n");
  }
}

TEST(DecodeLossyTest, ReplacesInvalidSequencesAndTrimsWhiteSpace) {
  struct Case {
    std::string input;
    std::string lossy;
    std::string trimmed;
  };
  // Valid text, including a NUL byte, passes unchanged. Trimming removes only white space at the
  // ends, ASCII or not, and never inner spaces or the replacement sequence.
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\r\n", " \t\r\n", ""},
      {"  pfctl: syntax error \n", "  pfctl: syntax error \n", "pfctl: syntax error"},
      {"a  b", "a  b", "a  b"},
      {"Zo\xc3\xab \xe2\x82\xac", "Zo\xc3\xab \xe2\x82\xac", "Zo\xc3\xab \xe2\x82\xac"},
      // Unicode white space beyond ASCII: ideographic space, no-break space, line separator.
      {"\xe3\x80\x80text\xc2\xa0\xe2\x80\xa8", "\xe3\x80\x80text\xc2\xa0\xe2\x80\xa8", "text"},
      {"\xff", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xff  ", "\xef\xbf\xbd  ", "\xef\xbf\xbd"},
      // A truncated sequence is one replacement, the next valid character survives.
      {"a\xe2\x82", "a\xef\xbf\xbd", "a\xef\xbf\xbd"},
      {"\xe2\x82\xe2\x82\xac", "\xef\xbf\xbd\xe2\x82\xac", "\xef\xbf\xbd\xe2\x82\xac"},
      // Overlong form, surrogate, beyond U+10FFFF: every byte is its own replacement.
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80 ok", "\xf0\x9f\x98\x80 ok", "\xf0\x9f\x98\x80 ok"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10),
       std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(decode_lossy(c.input), c.lossy);
    // Trimming works on the replaced text, as the rows with an invalid byte followed by spaces
    // show.
    EXPECT_EQ(decode_lossy_trimmed(c.input), c.trimmed);
  }
}

}  // namespace
}  // namespace quorvane::support
