/*
 * Checks that the process plugin sends its answer to restart and exit before calling its
 * callbacks, and that it validates the exit code. Also checks that the shell plugin refuses every
 * command it knows. The fixture logs answers and callback calls to events_, so the order of reply
 * and action is visible in one list.
 */
#include "shell/plugins/process_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/plugins/shell_plugin.h"

namespace quorvane::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ProcessPluginTest : public ::testing::Test {
 protected:
  // Sends the command and notes the answer in the same timeline as the callbacks.
  void send(std::string_view command, const Json& args) {
    EXPECT_TRUE(plugin_.handle(command, args, Caller{"main", true}, [this](CommandOutcome outcome) {
      events_.push_back(outcome.ok() ? "answer " + outcome.value().dump()
                                     : "error " + outcome.error());
    }));
  }

  // Declared before plugin_, so it already exists when plugin_'s lambdas are built and called.
  std::vector<std::string> events_;
  // The first callback stands for restarting the application and the second for exiting with a
  // code; both only note the call.
  ProcessPlugin plugin_{[this] { events_.push_back("restart"); },
                        [this](int code) { events_.push_back("exit " + std::to_string(code)); }};
};

TEST_F(ProcessPluginTest, RestartAnswersBeforeTheApplicationRestarts) {
  send("restart", Json::object());
  // "answer null" comes first, so the reply goes out before the restart action.
  EXPECT_THAT(events_, ElementsAre("answer null", "restart"));
}

TEST_F(ProcessPluginTest, ExitPassesTheCode) {
  send("exit", {{"code", 3}});
  send("exit", {{"code", -1}});
  EXPECT_THAT(events_, ElementsAre("answer null", "exit 3", "answer null", "exit -1"));
}

TEST_F(ProcessPluginTest, ExitWithoutAValidCodeDoesNotExit) {
  // A missing code, a string, a fraction and a value beyond int range are each refused with the
  // same message and no exit event.
  for (const Json& args : {Json::object(), Json{{"code", "0"}}, Json{{"code", 1.5}},
                           Json{{"code", 4'294'967'296LL}}}) {
    events_.clear();
    send("exit", args);
    ASSERT_EQ(events_.size(), 1u) << args;
    EXPECT_THAT(events_.front(), HasSubstr("error invalid args `code` for command `exit`"));
  }
  EXPECT_FALSE(plugin_.handle("kill", Json::object(), Caller{}, [](CommandOutcome) {}));
}

TEST(ShellPluginTest, RefusesEveryCommandItKnows) {
  ShellPlugin shell;
  // The config advertises open, yet handle below refuses it along with every other known command.
  EXPECT_EQ(shell.config(), Json({{"open", true}}));
  for (const char* command : {"open", "execute", "spawn", "kill", "stdin_write"}) {
    std::vector<CommandOutcome> answers;
    EXPECT_TRUE(shell.handle(command, {{"path", "/bin/sh"}, {"program", "sh"}},
                             Caller{"main", true},
                             [&](CommandOutcome outcome) { answers.push_back(outcome); }));
    ASSERT_EQ(answers.size(), 1u) << command;
    EXPECT_FALSE(answers.front().ok()) << command;
  }
  std::vector<CommandOutcome> answers;
  // An unknown command returns false and never calls back.
  EXPECT_FALSE(shell.handle("run", Json::object(), Caller{},
                            [&](CommandOutcome outcome) { answers.push_back(outcome); }));
  EXPECT_THAT(answers, IsEmpty());
}

}  // namespace
}  // namespace quorvane::shell
