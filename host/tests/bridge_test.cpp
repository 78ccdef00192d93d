/*
 * Tests Bridge, which takes a page's call as an id, a command name and JSON argument text and
 * routes it through a CommandRouter. Results come back on the resolved signal and hub events on
 * the emitted signal. The fixture wires a router with a small app handler and an EventHub plug-in,
 * attaches the bridge to that hub, and records both signals. Answers can arrive from other
 * threads, so each call spins the Qt event loop until its id is recorded.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <optional>
#include <thread>

#include "shell/command_router.h"
#include "shell/event_hub.h"

namespace quorvane::shell {
namespace {

// Spins the event loop until `done` or a generous deadline (a failure, not a timing check).
template <class Pred>
bool spin_until(Pred done) {
  // The ten-second deadline only stops a hung test. Each pass processes events for at most 20 ms,
  // and the final done() decides the result.
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

struct Answer {
  QString id;
  bool ok = false;
  QString payload;
};

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Kept static because QCoreApplication holds on to argc and argv for its whole life. The
    // instance is made once per process and never deleted.
    static int argc = 1;
    static char name[] = "bridge_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  // get_version answers inline. from_worker hands a copy of respond to a detached thread, so its
  // answer is given off the main thread and must still reach resolved while the test spins.
  BridgeTest()
      : router_([this](Invocation& inv) {
          if (inv.name == "get_version") {
            inv.respond(Json("1.0.13"));
            return true;
          }
          if (inv.name == "from_worker") {
            // Answers from another thread, as task commands do.
            std::thread([respond = inv.respond] { respond(Error{"worker says no"}); }).detach();
            return true;
          }
          return false;
        }) {
    // Registering the hub as a plug-in lets plugin:event commands reach it, and attaching the
    // bridge lets the hub's events reach emitted.
    router_.add_plugin(hub_);
    hub_->attach(&bridge_);
    QObject::connect(&bridge_, &Bridge::resolved, [this](const QString& id, bool ok, const QString& payload) {
      answers_.push_back({id, ok, payload});
    });
    QObject::connect(&bridge_, &Bridge::emitted, [this](const QString& event, const QString& payload) {
      events_.emplace_back(event, payload);
    });
  }

  // Earlier answers stay in answers_, so ids must be unique within a test, or this returns a stale
  // match. An id that never answers yields nullopt after the deadline.
  std::optional<Answer> call(const QString& id, const QString& name, const QString& args = "{}") {
    bridge_.invoke(id, name, args);
    spin_until([&] { return std::any_of(answers_.begin(), answers_.end(), [&](auto& a) { return a.id == id; }); });
    for (const auto& a : answers_) {
      if (a.id == id) return a;
    }
    return std::nullopt;
  }

  // Read by the bridge's lambda on each call, so a test can flip locality between calls.
  bool local_ = true;
  // Declaration order is initialization order: the constructor body needs hub_ and router_, and
  // bridge_ takes router_ by reference.
  std::shared_ptr<EventHub> hub_ = std::make_shared<EventHub>();
  CommandRouter router_;
  Bridge bridge_{router_, "main", 7, [this] { return local_; }};
  std::vector<Answer> answers_;
  std::vector<std::pair<QString, QString>> events_;
};

TEST_F(BridgeTest, AnswersWithJsonPayloads) {
  auto ok = call("1", "get_version");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  // Payloads are JSON text, so a string result keeps its quotes.
  EXPECT_EQ(ok->payload, "\"1.0.13\"");

  auto missing = call("2", "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->payload, "\"Command nope not found\"");

  auto worker = call("3", "from_worker");
  ASSERT_TRUE(worker);
  EXPECT_FALSE(worker->ok);
  EXPECT_EQ(worker->payload, "\"worker says no\"");
}

TEST_F(BridgeTest, ArgumentTextsThatAreNotAnObjectAreRefusedWithTheReason) {
  // 60,000 nested arrays, far past the 256-level limit in the expected reason.
  const std::string deep =
      R"({"a":)" + std::string(60'000, '[') + std::string(60'000, ']') + R"(,"b":1})";
  const std::string refused = "invalid args for command `get_version`: ";
  struct Case {
    std::string text;
    std::string reason;
  };
  // Each refusal is the prefix plus the reason, compared with Json(...).dump() so quotes and
  // backslashes are escaped the same way.
  const Case cases[] = {
      {deep, "the JSON text nests deeper than 256 levels"},
      {"not json at all",
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; "
       "last read: 'no'"},
      {"[1,2]", "the argument text is a JSON array, expected an object"},
      {"null", "the argument text is a JSON null, expected an object"},
      {R"({"line":"\ud800x"})",
       "parse error at line 1, column 16: syntax error while parsing value - invalid string: "
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800x'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto answer = call(QString::number(++n), "get_version", QString::fromStdString(c.text));
    ASSERT_TRUE(answer) << c.reason;
    EXPECT_FALSE(answer->ok) << c.reason;
    EXPECT_EQ(answer->payload.toStdString(), Json(refused + c.reason).dump());
  }
  // Shallow nesting and a valid surrogate pair must still pass.
  auto fine = call("fine", "get_version", R"({"a":[[1]],"b":"\ud83d\ude00"})");
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->ok) << fine->payload.toStdString();
}

TEST_F(BridgeTest, CallerIsCheckedBeforeTheArgumentText) {
  // If the deep text were parsed it would be refused for nesting. The expected caller refusals
  // show the caller was checked first. Each case uses its name as the id.
  const QString deep = QString(60'000, '[') + QString(60'000, ']');
  struct Case {
    bool local;
    QString name;
    QString refusal;
  };
  const Case cases[] = {
      {false, "get_version", "the calling page is not the application's own content"},
      {true, "plugin:shell|execute", "Command not found in the window's capability"},
  };
  for (const auto& c : cases) {
    local_ = c.local;
    auto answer = call(c.name, c.name, deep);
    ASSERT_TRUE(answer) << c.name.toStdString();
    EXPECT_FALSE(answer->ok);
    EXPECT_TRUE(answer->payload.contains(c.refusal)) << answer->payload.toStdString();
  }
}

TEST_F(BridgeTest, LocalityIsCheckedAtCallTime) {
  local_ = false;
  auto refused = call("r", "get_version");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  local_ = true;
  auto allowed = call("a", "get_version");
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->ok);
}

TEST_F(BridgeTest, EventsReachOnlyListeningPages) {
  hub_->emit_event("tray://toggle-connection", nullptr);
  QCoreApplication::processEvents();
  EXPECT_TRUE(events_.empty()) << "delivered without a listener";

  auto listen = call("l", "plugin:event|listen", R"({"event":"tray://toggle-connection","handler":3})");
  ASSERT_TRUE(listen && listen->ok) << (listen ? listen->payload.toStdString() : "no answer");
  hub_->emit_event("tray://toggle-connection", nullptr);
  // The second event has no listener. After the first arrives, one more processEvents lets a wrong
  // delivery show up in the size check.
  hub_->emit_event("tray://open-node-selector", nullptr);
  ASSERT_TRUE(spin_until([&] { return !events_.empty(); }));
  QCoreApplication::processEvents();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "tray://toggle-connection");
  EXPECT_EQ(events_[0].second, "null");

  auto unlisten = call("u", "plugin:event|unlisten",
                       QString(R"({"event":"tray://toggle-connection","eventId":%1})").arg(listen->payload));
  ASSERT_TRUE(unlisten && unlisten->ok);
  EXPECT_EQ(hub_->listener_count("tray://toggle-connection"), 0u);
}

}  // namespace
}  // namespace quorvane::shell
