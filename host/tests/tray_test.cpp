/*
 * Tests the tray against one application shared by every test: it is created once with the data
 * and config folders redirected into a temporary profile, and set up as if launched with
 * --minimized. Each name the main window's bridge emits is recorded into events_, which SetUp
 * empties before each test. Tests drive the tray through host_state().tray, the update_tray
 * command, menu ids and icon activation reasons, then check texts, emitted events and window
 * visibility. They all act on the same window, so each test first puts the window into the state
 * it needs.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QTemporaryDir>

#include "app/commands.h"
#include "app/context.h"
#include "app/setup.h"
#include "command_call.h"
#include "shell/application.h"
#include "shell/asset_server.h"
#include "shell/bridge.h"
#include "shell/runtime.h"
#include "web_app.h"

namespace quorvane::app {
namespace {

QUORVANE_WEB_TEST_PROGRAM("tray_test");

// Processes Qt events in slices of up to 20 ms until `done` holds or 10 000 ms pass; the final
// call still returns true if `done` became true during the last slice.
template <class Pred>
bool spin_until(Pred done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10'000)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Five passes of up to 10 ms each, so that queued signals and deferred window changes are
// delivered. It checks nothing, so it fits tests that expect nothing to happen.
void spin_briefly() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// One application with its main window and tray, set up as if launched with --minimized.
class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The set-up writes the endpoint cache; keep it out of the real data folder.
    profile_ = new QTemporaryDir;
    // Both variables are set before build_context and setup_app run, so that whatever they write
    // lands in the temporary profile.
    qputenv("XDG_DATA_HOME", QDir(profile_->path()).filePath("data").toUtf8());
    qputenv("XDG_CONFIG_HOME", QDir(profile_->path()).filePath("config").toUtf8());
    auto ctx = build_context(shell::embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error();
    app_ = new shell::Application(shell::embedded_assets(), profile_->path(), &dispatch_command);
    main_ = app_->create_window(ctx->main_window);
    // The --minimized argument is what StartedMinimizedThenToggleAndNodes relies on when it
    // expects the window to be hidden.
    auto setup = setup_app(*app_, {"tray_test", "--minimized"}, read_tray_image());
    ASSERT_TRUE(setup) << setup.error();
    // Only the event name is kept and the payload is dropped. events_ is static, so the lambda
    // needs no capture.
    QObject::connect(
        main_->bridge(), &shell::Bridge::emitted,
        [](const QString& event, const QString&) { events_.push_back(event.toStdString()); });
  }

  static void TearDownTestSuite() {
    shell::runtime::wait_idle();  // the set-up's background tasks must not outlive the process
    // The application is deleted before profile_, so the folder it was given outlives it.
    delete app_;
    delete profile_;
  }

  void SetUp() override { events_.clear(); }

  // Registers the main page as a listener through the "listen" command, as a call from the main
  // web view. The assertion requires handle() to answer before it returns.
  static void listen(const std::string& event) {
    shell::Caller caller{"main", true, main_->webview_id()};
    bool answered = false;
    app_->events().handle("listen", shell::Json{{"event", event}, {"handler", 1}}, caller,
                          [&](shell::CommandOutcome) { answered = true; });
    ASSERT_TRUE(answered);
  }

  static shell::CommandOutcome call(const std::string& name, shell::Json args) {
    return quorvane::testing::call_command(name, std::move(args));
  }

  static inline QTemporaryDir* profile_ = nullptr;
  static inline shell::Application* app_ = nullptr;
  static inline shell::WebViewWindow* main_ = nullptr;
  static inline std::vector<std::string> events_;
};

TEST_F(TrayTest, MenuLayoutAndInitialTexts) {
  ASSERT_NE(host_state().tray, nullptr);
  TrayMenuState& s = *host_state().tray;
  EXPECT_EQ(s.status->text(), "未连接");
  EXPECT_FALSE(s.status->isEnabled());
  EXPECT_EQ(s.toggle->text(), "连接");
  EXPECT_EQ(s.nodes->text(), "选择节点…");
  EXPECT_EQ(s.show->text(), "显示主窗口");
  EXPECT_EQ(s.quit->text(), "退出 Quorvane");

  auto fresh = Tray::build(*app_, main_);
  ASSERT_TRUE(fresh) << fresh.error();
  QStringList layout;
  // Separators are recorded as "-", so the expected list fixes both the order of the items and
  // where the separators fall. The object names are the ids passed to handle_tray_menu_event.
  for (QAction* a : (*fresh)->menu().actions()) {
    layout << (a->isSeparator() ? QStringLiteral("-") : a->objectName());
  }
  EXPECT_EQ(layout,
            QStringList({"tray-status", "-", "tray-toggle", "tray-nodes", "-", "show", "quit"}));
  EXPECT_EQ((*fresh)->icon().toolTip(), "Quorvane");
  EXPECT_FALSE((*fresh)->icon().icon().isNull());
}

TEST_F(TrayTest, MenuStateIsRegisteredBeforeTheIcon) {
  TrayMenuState* earlier = host_state().tray;
  // A missing icon must make install_tray fail, yet host_state().tray must already point to the
  // new menu's state.
  auto failed = install_tray(*app_, main_, read_tray_image(":/icons/no-such-icon.png"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "托盘图标加载失败");
  ASSERT_NE(host_state().tray, nullptr);
  ASSERT_NE(host_state().tray, earlier)
      << "the new menu's state must be registered before the icon step";
  ASSERT_TRUE(host_state().tray->status);
  EXPECT_EQ(host_state().tray->status->text(), "未连接");

  // Reinstalls with the default image, so the tests after this one have a working tray again.
  auto restored = install_tray(*app_, main_, read_tray_image());
  ASSERT_TRUE(restored) << restored.error();
}

TEST_F(TrayTest, UpdateTraySetsAllFiveTexts) {
  auto done = call("update_tray", {{"status", "已连接 · 东京"},
                                   {"toggle", "断开"},
                                   {"nodes", "Nodes"},
                                   {"show", "Show"},
                                   {"quit", "Quit"}});
  ASSERT_TRUE(done) << done.error();
  TrayMenuState& s = *host_state().tray;
  EXPECT_EQ(s.status->text(), "已连接 · 东京");
  EXPECT_FALSE(s.status->isEnabled()) << "the status caption must stay disabled";
  EXPECT_EQ(s.toggle->text(), "断开");
  EXPECT_EQ(s.nodes->text(), "Nodes");
  EXPECT_EQ(s.show->text(), "Show");
  EXPECT_EQ(s.quit->text(), "Quit");

  // Three keys are missing here, and the expected error names only `nodes`.
  auto missing = call("update_tray", {{"status", "x"}, {"toggle", "y"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `nodes` for command `update_tray`: command update_tray missing required "
            "key nodes");
  EXPECT_EQ(s.status->text(), "已连接 · 东京") << "an argument error must change nothing";
}

TEST_F(TrayTest, StartedMinimizedThenToggleAndNodes) {
  spin_briefly();
  ASSERT_FALSE(main_->isVisible()) << "--minimized leaves the window hidden";

  // Without a listening page the pick has no effect.
  handle_tray_menu_event(*app_, "tray-toggle");
  spin_briefly();
  EXPECT_TRUE(events_.empty());

  listen(kToggleConnectionEvent);
  listen(kOpenNodeSelectorEvent);
  // Only after both listen calls do the picks reach the page. Toggle must emit only its own event
  // and leave the window hidden.
  handle_tray_menu_event(*app_, "tray-toggle");
  ASSERT_TRUE(spin_until([] { return !events_.empty(); }));
  EXPECT_EQ(events_, std::vector<std::string>{kToggleConnectionEvent});
  EXPECT_FALSE(main_->isVisible()) << "toggle must not show the window";

  events_.clear();
  handle_tray_menu_event(*app_, "tray-nodes");
  ASSERT_TRUE(spin_until([] { return !events_.empty(); }));
  EXPECT_EQ(events_, std::vector<std::string>{kOpenNodeSelectorEvent});
  EXPECT_TRUE(main_->isVisible()) << "the node picker needs the window";

  events_.clear();
  // An unknown id is ignored: no event is emitted.
  handle_tray_menu_event(*app_, "no-such-item");
  spin_briefly();
  EXPECT_TRUE(events_.empty());
}

TEST_F(TrayTest, OnlyAReleasedLeftClickBringsTheWindowForward) {
  main_->hide();
  QPointer<shell::WebViewWindow> held(main_);
  // Context, DoubleClick, MiddleClick and Unknown must all leave the hidden window hidden.
  for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::DoubleClick,
                      QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown}) {
    handle_tray_icon_event(held, reason);
    spin_briefly();
    EXPECT_FALSE(main_->isVisible()) << "reason " << reason;
  }
  // The window starts minimised, so the check after Trigger shows that a left click also restores
  // it to normal.
  main_->showMinimized();
  handle_tray_icon_event(held, QSystemTrayIcon::Trigger);
  spin_briefly();
  EXPECT_TRUE(main_->isVisible());
  EXPECT_FALSE(main_->isMinimized());
}

// The page hears of a hidden window from the web view, but of a minimised one only from the
// window: either way it must count as hidden, so that it stops drawing.
TEST_F(TrayTest, ThePageIsHiddenWhileTheWindowIsHiddenOrMinimised) {
  // The steps run in order on the same window, so each expectation depends on the state the
  // previous row left. For example, "shown minimised from the tray" starts from hidden and must
  // still count as hidden.
  const struct {
    const char* what;
    void (*act)();
    bool page_visible;
  } steps[] = {
      {"shown", [] { main_->showNormal(); }, true},
      {"minimised", [] { main_->showMinimized(); }, false},
      {"restored", [] { main_->showNormal(); }, true},
      {"hidden to the tray", [] { main_->hide(); }, false},
      {"shown minimised from the tray", [] { main_->showMinimized(); }, false},
      {"brought forward", [] { main_->bring_forward(); }, true},
      {"hidden again", [] { main_->hide(); }, false},
      {"brought forward from the tray", [] { main_->bring_forward(); }, true},
  };
  for (const auto& step : steps) {
    step.act();
    spin_briefly();
    EXPECT_EQ(main_->page()->isVisible(), step.page_visible) << step.what;
  }
}

TEST(LaunchArguments, MinimizedAnywhere) {
  EXPECT_TRUE(is_launched_minimized({"/app", "--minimized"}));
  EXPECT_TRUE(is_launched_minimized({"--minimized", "/app"}));
  // Only the exact "--minimized" counts, at any position. The British spelling, a single dash and
  // an "=1" value are all rejected.
  EXPECT_FALSE(is_launched_minimized({"/app", "--minimised", "-minimized", "--minimized=1"}));
}

}  // namespace
}  // namespace quorvane::app
