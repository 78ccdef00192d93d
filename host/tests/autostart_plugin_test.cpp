/*
 * Tests the autostart plug-in, which writes a launchd agent property list into a LaunchAgents
 * folder under a temporary home. Each test builds the plug-in with the label Quorvane and the
 * single extra argument --minimized. It drives commands through call, which expects one
 * synchronous answer, and reads the file back with a small XML reader. The tests cover quoting of
 * awkward executable paths, repeated enable and disable, refusal of text XML cannot hold, and an
 * agent path that cannot be removed.
 */
#include "shell/plugins/autostart_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "test_files.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs one command as the local main window with empty arguments. The plug-in must claim it and
// answer exactly once before handle returns, because answers is read straight after. With no
// answer, an Error comes back so the test fails on the outcome instead of reading an empty vector.
CommandOutcome call(Plugin& plugin, std::string_view command) {
  std::vector<CommandOutcome> answers;
  EXPECT_TRUE(
      plugin.handle(command, Json::object(), Caller{"main", true},
                    [&](CommandOutcome outcome) { answers.push_back(std::move(outcome)); }));
  EXPECT_EQ(answers.size(), 1u);
  if (answers.empty()) return Error{"no answer"};
  return answers.front();
}

using quorvane::testing::read_file;

// What launchd reads from the agent file.
struct Agent {
  QString root;
  QString label;
  QStringList arguments;
  bool run_at_load = false;
  QString xml_error;
};

// Reads the plist flatly: each key's text becomes the current key, and later string or true
// elements count toward it. So ProgramArguments gathers every string until the next key appears. A
// malformed escape shows up in xml_error rather than as a wrong value.
Agent parse_agent(const std::string& xml) {
  Agent agent;
  QXmlStreamReader reader(QByteArray::fromStdString(xml));
  QString key;
  while (!reader.atEnd()) {
    reader.readNext();
    if (!reader.isStartElement()) continue;
    const auto name = reader.name();
    // Only the first start element is kept, which is the document's root.
    if (agent.root.isEmpty()) agent.root = name.toString();
    if (name == u"key") {
      key = reader.readElementText();
    } else if (name == u"string" && key == "Label") {
      agent.label = reader.readElementText();
    } else if (name == u"string" && key == "ProgramArguments") {
      agent.arguments << reader.readElementText();
    } else if (name == u"true" && key == "RunAtLoad") {
      agent.run_at_load = true;
    }
  }
  // xml_error stays empty on success, which the test checks against "".
  if (reader.hasError()) agent.xml_error = reader.errorString();
  return agent;
}

class AutostartPluginTest : public ::testing::Test {
 protected:
  // The agents folder does not exist yet, as on a fresh account.
  fs::path agents_dir() const {
    return fs::path(tmp_.path().toStdString()) / "Library" / "LaunchAgents";
  }
  AutostartPlugin plugin(const std::string& exe) const {
    return AutostartPlugin("Quorvane", exe, {"--minimized"}, agents_dir());
  }

  QTemporaryDir tmp_;
};

TEST_F(AutostartPluginTest, AgentStartsTheExecutableWithOnlyMinimized) {
  // The paths carry XML specials (ampersand, angle brackets, both quote kinds), a multi-byte UTF-8
  // name and a shell-like redirect. Each must come back unchanged as the first program argument.
  const std::vector<std::string> executables = {
      "/Applications/Quorvane.app/Contents/MacOS/Quorvane",
      R"(/Users/a&b/<Apps>/"Q" 'v'/Quorvane)",
      "/Users/\xe5\x90\x8d\xe5\xad\x97/Quorvane > log",
  };
  // The label is fixed, so each pass rewrites the same Quorvane.plist.
  for (const std::string& exe : executables) {
    auto autostart = plugin(exe);
    ASSERT_TRUE(call(autostart, "enable").ok()) << exe;
    const std::string xml = read_file(agents_dir() / "Quorvane.plist");
    EXPECT_THAT(xml, HasSubstr("<!DOCTYPE plist"));

    Agent agent = parse_agent(xml);
    EXPECT_EQ(agent.xml_error, "") << exe;
    EXPECT_EQ(agent.root, "plist");
    EXPECT_EQ(agent.label, "Quorvane");
    EXPECT_EQ(agent.arguments, QStringList({QString::fromStdString(exe), "--minimized"}));
    EXPECT_TRUE(agent.run_at_load);
  }
}

TEST_F(AutostartPluginTest, EnableDisableAndQuery) {
  auto autostart = plugin("/opt/Quorvane");
  EXPECT_EQ(call(autostart, "is_enabled").value(), false);

  ASSERT_TRUE(call(autostart, "enable").ok());
  ASSERT_TRUE(call(autostart, "enable").ok());  // rewriting is fine
  EXPECT_EQ(call(autostart, "is_enabled").value(), true);
  // After two enables the folder must hold that one file and nothing left over from the rewrite.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(agents_dir()))
    names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre("Quorvane.plist"));

  ASSERT_TRUE(call(autostart, "disable").ok());
  EXPECT_FALSE(fs::exists(agents_dir() / "Quorvane.plist"));
  EXPECT_EQ(call(autostart, "is_enabled").value(), false);
  EXPECT_TRUE(call(autostart, "disable").ok()) << "disabling twice is not an error";

  // Caller{} and an unknown command: handle returns false and never answers.
  EXPECT_FALSE(autostart.handle("launch", Json::object(), Caller{}, [](CommandOutcome) {}));
}

TEST_F(AutostartPluginTest, TextXmlCannotCarryIsRefused) {
  // XML 1.0 cannot carry this control byte even escaped, so enable must fail without leaving a
  // file behind.
  auto autostart = plugin("/opt/Quor\x01vane");
  auto outcome = call(autostart, "enable");
  ASSERT_FALSE(outcome.ok());
  EXPECT_THAT(outcome.error(), HasSubstr("control character"));
  EXPECT_FALSE(fs::exists(agents_dir() / "Quorvane.plist"));
  EXPECT_EQ(call(autostart, "is_enabled").value(), false);
}

TEST_F(AutostartPluginTest, DisableReportsWhatItCannotRemove) {
  // A non-empty directory at the agent path: is_enabled still answers false, while disable fails
  // and names the path.
  fs::create_directories(agents_dir() / "Quorvane.plist" / "inside");
  auto autostart = plugin("/opt/Quorvane");
  EXPECT_EQ(call(autostart, "is_enabled").value(), false);
  auto outcome = call(autostart, "disable");
  ASSERT_FALSE(outcome.ok());
  EXPECT_THAT(outcome.error(), HasSubstr("Quorvane.plist"));
}

}  // namespace
}  // namespace quorvane::shell
