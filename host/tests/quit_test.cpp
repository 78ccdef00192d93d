// The ways the application quits: the tray's quit, the `quit_app` command, a second launch with
// --quit, the platform's quit and the exit signals. Each ends the event loop with 0 after the exit
// clean-up ran; the run events run it again, so the clean-up runs three times (twice where only the
// exit request cleans up).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <optional>

#include "app/cleanup.h"
#include "app/commands.h"
#include "app/tray.h"
#include "shell/application.h"
#include "shell/asset_server.h"
#include "shell/webview_window.h"
#include "support/log.h"
#include "tunnel/proxy.h"
#include "tunnel/xray.h"
#include "tunnel_fixtures.h"
#include "web_app.h"

namespace quorvane::app {
namespace {

QUORVANE_WEB_TEST_PROGRAM("quit_test");

using namespace quorvane::testing_support;

class QuitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (anchors_) return;  // the signal suite below shares this one
    // The application's kill switch keeps its anchor file here (test builds only).
    anchors_ = new TempDir("quorvane-anchors");
    ::setenv("QUORVANE_PF_ANCHOR_DIR", anchors_->path().c_str(), 1);
  }

  void SetUp() override {
    profile_ = std::make_unique<QTemporaryDir>();
    app_ = std::make_unique<shell::Application>(shell::embedded_assets(), profile_->path(),
                                                &dispatch_command);
    app_->set_run_event_handler(&handle_run_event);
    ASSERT_TRUE(
        tunnel::start_xray(install_.places(), core_config(socks_, free_port(), free_port())));
    ASSERT_TRUE(tunnel::set_system_proxy("127.0.0.1", socks_));
    ASSERT_TRUE(tunnel::kill_switch().enable(socks_, {"203.0.113.7"}));
    ASSERT_EQ(tunnel::kill_switch().anchor_file(), anchors_->path() / tunnel::kAnchorName);
    tools_.clear_trace();
  }

  void TearDown() override {
    app_.reset();
    ASSERT_TRUE(tunnel::stop_xray());
    tunnel::kill_switch_active().store(false);
  }

  // Runs the loop with `action` as its setup; answers the loop's exit code.
  int run(std::function<void(shell::Application&)> action) {
    return app_->exec([action](shell::Application& a) {
      action(a);
      return ok_status();
    });
  }

  // Every clean-up run turns the proxy off once, which asks `route` for the service once.
  int cleanup_runs() {
    int runs = 0;
    for (const auto& argv : tools_.trace()) runs += argv[0] == "route";
    return runs;
  }

  void expect_everything_undone() {
    EXPECT_FALSE(tunnel::is_xray_running());
    EXPECT_FALSE(port_accepts(socks_));
    EXPECT_FALSE(tools_.proxy("socks")["enabled"].get<bool>());
    EXPECT_FALSE(tunnel::kill_switch_active().load());
    EXPECT_FALSE(fs::exists(tunnel::kill_switch().anchor_file()));
  }

  static inline TempDir* anchors_ = nullptr;
  StandinTools tools_;
  CoreInstall install_;
  std::uint16_t socks_ = free_port();
  std::unique_ptr<QTemporaryDir> profile_;
  std::unique_ptr<shell::Application> app_;
};

TEST_F(QuitTest, TrayQuitCleansUpThenExitsZero) {
  bool undone_before_exit = false;
  const int code = run([&](shell::Application& a) {
    handle_tray_menu_event(a, "quit");
    // The clean-up ran before the exit request was even processed.
    undone_before_exit = !tunnel::is_xray_running() && !tunnel::kill_switch_active().load();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(undone_before_exit);
  expect_everything_undone();
  EXPECT_EQ(cleanup_runs(), 3);
}

TEST_F(QuitTest, QuitAppAnswersNullThenExitsZero) {
  std::optional<shell::CommandOutcome> answer;
  const int code = run([&](shell::Application&) {
    shell::Invocation inv{
        "quit_app", Json::object(), {}, [&](shell::CommandOutcome o) { answer = o; }};
    ASSERT_TRUE(dispatch_command(inv));
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ(**answer, Json(nullptr));
  expect_everything_undone();
  EXPECT_EQ(cleanup_runs(), 3);
}

TEST_F(QuitTest, SecondLaunchWithQuitEndsTheRunningOne) {
  const int code = run([](shell::Application& a) {
    handle_second_instance(a, {"/opt/quorvane", "--minimized", "--quit"}, "/");
  });
  EXPECT_EQ(code, 0);
  expect_everything_undone();
  EXPECT_EQ(cleanup_runs(), 2) << "only the two run events clean up";
}

TEST_F(QuitTest, SecondLaunchWithoutQuitKeepsRunning) {
  bool still_running = false;
  const int code = run([&](shell::Application& a) {
    handle_second_instance(a, {"/opt/quorvane", "--quitx"}, "/");
    QTimer::singleShot(50, &a, [&] {
      still_running = tunnel::is_xray_running() && cleanup_runs() == 0;
      a.request_exit(0);
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(still_running) << "a plain second launch must not clean up";
}

// Only ends a run whose exit never came; no test waits for it otherwise.
constexpr std::chrono::seconds kGiveUp{20};
constexpr int kNeverQuit = 99;

// The macOS application menu's Quit, Cmd+Q and a quit Apple event reach the application as
// QEvent::Quit, which Qt would turn into close requests; a page listening for close requests
// turns those into hiding, so the quit would be lost.
TEST_F(QuitTest, PlatformQuitExitsEvenWhileThePageHandlesCloseRequests) {
  shell::WebViewWindow* window =
      app_->create_window({"main", "Quorvane", QSize(900, 700), QSize(800, 600), "/index.html"});
  std::optional<shell::CommandOutcome> listening;
  app_->events().handle("listen", {{"event", shell::kCloseRequestedEvent}, {"handler", 1}},
                        shell::Caller{"main", true, window->webview_id()},
                        [&](shell::CommandOutcome o) { listening = std::move(o); });
  ASSERT_TRUE(listening && *listening);

  bool gave_up = false;
  const int code = run([&](shell::Application& a) {
    QTimer::singleShot(kGiveUp, &a, [&] {
      gave_up = true;
      QCoreApplication::exit(kNeverQuit);
    });
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
  });
  EXPECT_FALSE(gave_up) << "the quit was swallowed";
  EXPECT_EQ(code, 0);
  expect_everything_undone();
  EXPECT_EQ(cleanup_runs(), 2);
}

// pfctl refuses the flush, so the flag stays set after every try; a hung pfctl would be the same,
// only each try would wait out pfctl's time-out. However many clean-up runs a quit makes, pfctl
// is asked once for the exit; an update install's clean-up before it is not the exit's.
struct RefusedFlushCase {
  const char* name;
  std::function<void(shell::Application&)> quit;
  int flushes;  // of the anchor, over the whole quit
};

void PrintTo(const RefusedFlushCase& c, std::ostream* os) { *os << c.name; }

class QuitWithRefusedFlushTest : public QuitTest,
                                 public ::testing::WithParamInterface<RefusedFlushCase> {};

TEST_P(QuitWithRefusedFlushTest, AsksPfctlOnceForTheExit) {
  tools_.knob("pfctl.refuse-flush");
  LogCapture log(log::root());
  const int code = run(GetParam().quit);
  EXPECT_EQ(code, 0);

  EXPECT_EQ(tools_.count({"pfctl", "-a", tunnel::kAnchorName, "-F", "all"}), GetParam().flushes);
  int refusals = 0;
  for (const auto& line : log.lines()) {
    refusals += line.starts_with("[tervanox_desktop_lib] [error] [exit-cleanup] kill switch: ");
  }
  EXPECT_EQ(refusals, GetParam().flushes) << "each refused try is logged once";
  EXPECT_TRUE(tunnel::kill_switch_active().load()) << "the refused rules are still loaded";
  EXPECT_FALSE(tunnel::is_xray_running()) << "the other steps still ran";
  EXPECT_FALSE(tools_.proxy("socks")["enabled"].get<bool>());

  tools_.knob("pfctl.refuse-flush", false);
  EXPECT_TRUE(tunnel::kill_switch().disable());
}

void quit_app_command(shell::Application&) {
  shell::Invocation inv{"quit_app", Json::object(), {}, [](const shell::CommandOutcome&) {}};
  EXPECT_TRUE(dispatch_command(inv));
}

INSTANTIATE_TEST_SUITE_P(
    Quits, QuitWithRefusedFlushTest,
    ::testing::Values(
        RefusedFlushCase{"TrayQuit",
                         [](shell::Application& a) { handle_tray_menu_event(a, "quit"); }, 1},
        RefusedFlushCase{"QuitApp", &quit_app_command, 1},
        RefusedFlushCase{"SecondLaunchWithQuit",
                         [](shell::Application& a) {
                           handle_second_instance(a, {"/opt/quorvane", "--quit"}, "/");
                         },
                         1},
        RefusedFlushCase{"UpdateInstallThenQuitApp",
                         [](shell::Application& a) {
                           cleanup_before_update_install();
                           quit_app_command(a);
                         },
                         2}),
    [](const ::testing::TestParamInfo<RefusedFlushCase>& info) {
      return std::string(info.param.name);
    });

class QuitSignalTest : public QuitTest, public ::testing::WithParamInterface<int> {};

// A second signal arrives while the exit clean-up runs: it must neither end the process half-way
// nor start another exit.
TEST_P(QuitSignalTest, SignalExitsZeroAfterTheCleanUpAndASecondOneChangesNothing) {
  const int signal = GetParam();
  bool raised_again = false;
  app_->set_run_event_handler([&](shell::Application& a, shell::RunEvent event) {
    if (event == shell::RunEvent::kExitRequested && !raised_again) {
      raised_again = true;
      ::raise(signal);
    }
    handle_run_event(a, event);
  });
  const int code = run([signal](shell::Application&) { ::raise(signal); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(raised_again);
  expect_everything_undone();
  EXPECT_EQ(cleanup_runs(), 2);
}

INSTANTIATE_TEST_SUITE_P(ExitSignals, QuitSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case SIGTERM:
                               return std::string("SIGTERM");
                             case SIGINT:
                               return std::string("SIGINT");
                             default:
                               return std::string("SIGHUP");
                           }
                         });

}  // namespace
}  // namespace quorvane::app
