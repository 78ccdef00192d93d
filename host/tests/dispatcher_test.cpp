/*
 * Tests the command Dispatcher and the app's command_table: exact name matching, inline and task
 * run modes, argument decoding errors, and that commands waiting inside tasks don't hold up later
 * ones. Answer wraps a promise, so a test can see whether an invocation's respond has run; ready
 * checks without blocking. The concurrency tests block many task bodies on a shared future or on
 * the endpoint lock. They then check that a later command is answered within kHeldUp, release the
 * blocked bodies, and wait for their answers.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "service/endpoint_manager.h"
#include "shell/args.h"
#include "shell/runtime.h"

namespace quorvane::app {
namespace {

using shell::CommandOutcome;
using shell::Invocation;
using shell::Json;

// Captures the one answer of an invocation.
struct Answer {
  // set_value may be called only once, so a second respond on the same Answer would throw
  // std::future_error.
  std::promise<CommandOutcome> promise;
  std::future<CommandOutcome> future = promise.get_future();

  Invocation invocation(std::string name, Json args = Json::object()) {
    Invocation inv;
    inv.name = std::move(name);
    inv.args = std::move(args);
    // respond captures this, so the Answer must outlive any call; dispatch_many keeps each Answer
    // on the heap so the vector can grow without moving them.
    inv.respond = [this](CommandOutcome outcome) { promise.set_value(std::move(outcome)); };
    return inv;
  }
  bool ready() const {
    // A zero wait checks the state without blocking.
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

// Different case, surrounding spaces, a hyphen, a cut or extended name, an empty name and a
// "plugin:" prefix are all refused. dispatch returns false and respond is never called.
TEST(CommandTable, MatchesNamesExactly) {
  for (const char* name :
       {"Get_version", "GET_VERSION", "get_versio", "get_versionx", " get_version", "get_version ",
        "get-version", "get_versioN", "", "plugin:get_version"}) {
    Answer answer;
    auto inv = answer.invocation(name);
    EXPECT_FALSE(command_table().dispatch(inv)) << "accepted \"" << name << "\"";
    EXPECT_FALSE(answer.ready()) << "an unknown name must be left unanswered";
  }
}

// Inline commands answer before dispatch returns, and arguments they don't read are ignored.
TEST(CommandTable, ConstantCommandsAnswer) {
  struct Case {
    const char* name;
    Json expected;
  } cases[] = {{"get_version", "1.0.13"}, {"get_platform", "macos"}};
  for (const auto& c : cases) {
    Answer answer;
    auto inv = answer.invocation(c.name, Json{{"unused", 1}});
    ASSERT_TRUE(command_table().dispatch(inv));
    ASSERT_TRUE(answer.ready()) << c.name << " is inline and answers before dispatch returns";
    auto outcome = answer.future.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome.value(), c.expected);
  }
}

// Key lookup is case-sensitive, so "Line" counts as a missing line.
TEST(CommandTable, WriteLogArgumentErrors) {
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(),
       "invalid args `line` for command `write_log`: command write_log missing required key line"},
      {Json{{"line", 5}},
       "invalid args `line` for command `write_log`: invalid type: integer `5`, expected a string"},
      {Json{{"Line", "x"}},
       "invalid args `line` for command `write_log`: command write_log missing required key line"},
  };
  for (const auto& c : cases) {
    Answer answer;
    auto inv = answer.invocation("write_log", c.args);
    ASSERT_TRUE(command_table().dispatch(inv));
    auto outcome = answer.future.get();
    ASSERT_FALSE(outcome) << c.args.dump();
    EXPECT_EQ(outcome.error(), c.error);
  }
}

// Without the tray set up, the name is still accepted and the answer is an error that names
// update_tray.
TEST(CommandTable, UpdateTrayBeforeSetupReportsMissingState) {
  Answer answer;
  auto inv = answer.invocation(
      "update_tray",
      Json{{"status", "a"}, {"toggle", "b"}, {"nodes", "c"}, {"show", "d"}, {"quit", "e"}});
  ASSERT_TRUE(command_table().dispatch(inv));
  auto outcome = answer.future.get();
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("update_tray"), std::string::npos);
}

// A table with one probe command that reads a u16 and records whether its body ran.
class PortProbe : public ::testing::Test {
 protected:
  // A Dispatcher of its own, so the probe doesn't touch command_table.
  void SetUp() override {
    table_.add("check_port_available", RunMode::kInline,
               [this](const Json& args, std::string_view name) -> CommandOutcome {
                 auto port = shell::read_arg<std::uint16_t>(args, "port", name);
                 // A decoding failure returns before ran_with_ is set, which is how
                 // ArgumentErrorsRunNothing sees that the body was skipped.
                 if (!port) return Error{port.error()};
                 ran_with_ = *port;
                 return Json(true);
               });
  }
  Dispatcher table_;
  std::optional<std::uint16_t> ran_with_;
};

// Integers outside 0..65535 are invalid values. Strings, floats, null and booleans are invalid
// types. Every message starts with the key and command prefix.
TEST_F(PortProbe, ArgumentErrorsRunNothing) {
  const std::string prefix = "invalid args `port` for command `check_port_available`: ";
  struct Case {
    Json args;
    std::string reason;
  } cases[] = {
      {Json::object(), "command check_port_available missing required key port"},
      {Json{{"port", 65536}}, "invalid value: integer `65536`, expected u16"},
      {Json{{"port", -1}}, "invalid value: integer `-1`, expected u16"},
      {Json{{"port", "80"}}, "invalid type: string \"80\", expected u16"},
      {Json{{"port", 80.5}}, "invalid type: floating point `80.5`, expected u16"},
      {Json{{"port", nullptr}}, "invalid type: null, expected u16"},
      {Json{{"port", true}}, "invalid type: boolean `true`, expected u16"},
  };
  for (const auto& c : cases) {
    Answer answer;
    auto inv = answer.invocation("check_port_available", c.args);
    ASSERT_TRUE(table_.dispatch(inv));
    auto outcome = answer.future.get();
    ASSERT_FALSE(outcome) << c.args.dump();
    EXPECT_EQ(outcome.error(), prefix + c.reason);
    EXPECT_FALSE(ran_with_.has_value()) << "body ran for " << c.args.dump();
  }
}

// 0 and 65535 are the ends of the u16 range, and extra keys are ignored.
TEST_F(PortProbe, BoundsAndExtraKeysAccepted) {
  for (int port : {0, 65535}) {
    Answer answer;
    auto inv =
        answer.invocation("check_port_available", Json{{"port", port}, {"extra", "ignored"}});
    ASSERT_TRUE(table_.dispatch(inv));
    auto outcome = answer.future.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(ran_with_, port);
  }
}

// The task blocks on released. The inline command dispatched after it must be answered at once,
// and the task only after release.
TEST(DispatcherConcurrency, SlowTaskDoesNotDelayLaterInlineCommand) {
  Dispatcher table;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic_bool slow_started = false;
  table.add("check_client_version", RunMode::kTask,
            [&](const Json&, std::string_view) -> CommandOutcome {
              slow_started = true;
              released.wait();
              return Json("slow");
            });
  table.add("is_vpn_running", RunMode::kInline,
            [](const Json&, std::string_view) -> CommandOutcome { return Json(false); });

  Answer slow;
  Answer fast;
  auto slow_inv = slow.invocation("check_client_version");
  auto fast_inv = fast.invocation("is_vpn_running");
  ASSERT_TRUE(table.dispatch(slow_inv));
  ASSERT_TRUE(table.dispatch(fast_inv));

  ASSERT_TRUE(fast.ready()) << "the inline command waited for the task";
  EXPECT_EQ(fast.future.get().value(), Json(false));
  EXPECT_FALSE(slow.ready());

  release.set_value();
  // get waits for the task, which can finish now that it is released.
  auto slow_outcome = slow.future.get();
  EXPECT_TRUE(slow_started);
  EXPECT_EQ(slow_outcome.value(), Json("slow"));
}

// More waiting task bodies than the processor has cores: enough to take every worker if a waiting
// body held one.
int crowd() { return 4 * std::max(4, static_cast<int>(std::thread::hardware_concurrency())); }

// How long a test gives a command that must not be held up before it calls it held up: a guard
// against hanging, not a measurement.
constexpr auto kHeldUp = std::chrono::seconds(30);

// Dispatches `count` calls of `name` and keeps their answers.
std::vector<std::unique_ptr<Answer>> dispatch_many(const Dispatcher& table, const char* name,
                                                   int count) {
  std::vector<std::unique_ptr<Answer>> answers;
  for (int i = 0; i < count; ++i) {
    answers.push_back(std::make_unique<Answer>());
    auto inv = answers.back()->invocation(name);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_TRUE(table.dispatch(inv));
  }
  return answers;
}

bool none_ready(const std::vector<std::unique_ptr<Answer>>& answers) {
  return std::none_of(answers.begin(), answers.end(), [](const auto& a) { return a->ready(); });
}

// All crowd() probes block. If each blocked body held a worker, stop_xray would find none free and
// miss kHeldUp.
TEST(DispatcherConcurrency, WaitingTaskBodiesDoNotHoldUpALaterTask) {
  Dispatcher table;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  table.add("test_node_latency", RunMode::kTask, [&](const Json&, std::string_view) {
    released.wait();  // a probe whose target never answers
    return CommandOutcome(Json(0));
  });
  table.add("stop_xray", RunMode::kTask,
            [](const Json&, std::string_view) { return CommandOutcome(Json(nullptr)); });

  auto probes = dispatch_many(table, "test_node_latency", crowd());
  Answer stop;
  auto stop_inv = stop.invocation("stop_xray");
  ASSERT_TRUE(table.dispatch(stop_inv));
  // The outcomes are recorded rather than asserted, so release and the waits below still run on
  // failure. The bodies reference locals on this stack, so every answer must arrive before the
  // test returns.
  const bool stop_answered = stop.future.wait_for(kHeldUp) == std::future_status::ready;
  const bool probes_still_waiting = none_ready(probes);
  release.set_value();
  stop.future.wait();
  for (auto& probe : probes) probe->future.wait();

  EXPECT_TRUE(stop_answered) << "stop_xray waited behind " << crowd() << " stalled probes";
  EXPECT_TRUE(probes_still_waiting);
  // Task work from this test must be finished before the next test starts.
  shell::runtime::wait_idle();
}

// The endpoint lock is held across network I/O (the start-up task): the commands queued on it
// must not keep a disconnect waiting.
TEST(DispatcherConcurrency, EndpointLockWaitersDoNotHoldUpStop) {
  // The cache path doesn't exist, and web_host uses the reserved .test domain.
  service::ServiceSettings offline;
  offline.web_host = "svc.test";
  service::EndpointManagerState state(
      service::EndpointManager("/nonexistent/endpoint_cache.json", offline));
  // The global endpoints pointer is switched to this local state, and put back only after
  // wait_idle, before state is destroyed.
  service::EndpointManagerState* saved = host_state().endpoints;
  host_state().endpoints = &state;

  std::vector<std::unique_ptr<Answer>> queued;
  Answer stop;
  bool stop_answered = false;
  bool queued_still_waiting = false;
  {
    // Holding the lock takes the start-up task's place, so each get_endpoint_list queues behind
    // it.
    auto start_up_task = state.lock();
    queued = dispatch_many(command_table(), "get_endpoint_list", crowd());
    auto stop_inv = stop.invocation("stop_xray");
    EXPECT_TRUE(command_table().dispatch(stop_inv));
    // Measured while the lock is still held, so the queued commands can't have finished yet.
    stop_answered = stop.future.wait_for(kHeldUp) == std::future_status::ready;
    queued_still_waiting = none_ready(queued);
  }
  // Leaving the block frees the lock, so the queued commands can finish, and each must succeed.
  EXPECT_EQ(stop.future.get().value(), Json(nullptr));
  for (auto& answer : queued) EXPECT_TRUE(answer->future.get()) << "get_endpoint_list failed";
  shell::runtime::wait_idle();
  host_state().endpoints = saved;

  EXPECT_TRUE(stop_answered) << "stop_xray waited behind " << crowd()
                             << " commands queued on the endpoint lock";
  EXPECT_TRUE(queued_still_waiting);
}

}  // namespace
}  // namespace quorvane::app
