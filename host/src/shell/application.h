#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "shell/command_router.h"
#include "shell/event_hub.h"
#include "shell/webview_window.h"
#include "support/result.h"

class QApplication;
class QWebEngineProfile;

namespace quorvane::shell {

class AssetSchemeHandler;
class ExitSignals;
class ExtraRoot;
struct AssetTable;

enum class RunEvent {
  kExitRequested,  // the loop is about to end: the last window closed or an exit was asked for
  kExit,           // the loop has ended
};

// The desktop framework: owns the event loop, the web profile serving the embedded front end,
// the windows, the plug-ins and the command router. Everything runs on the main thread.
// Every way the platform ends the program goes through `request_exit(0)`: the application's quit
// (the macOS application menu, Cmd+Q, a quit Apple event), also while a page keeps its window
// from closing, and SIGTERM, SIGINT and SIGHUP for as long as the application object lives.
class Application final : public QObject {
  Q_OBJECT

 public:
  using Setup = std::function<Status(Application&)>;
  using RunEventHandler = std::function<void(Application&, RunEvent)>;

  // `profile_dir` keeps the pages' web storage between runs.
  Application(const AssetTable& assets, const QString& profile_dir, CommandHandler handler);
  ~Application() override;
  Q_DISABLE_COPY_MOVE(Application)

  static Application* instance();

  void add_plugin(std::shared_ptr<Plugin> plugin) { router_.add_plugin(std::move(plugin)); }
  const CommandRouter& router() const { return router_; }
  EventHub& events() { return *events_; }
  void set_external_opener(ExternalOpener opener) { opener_ = std::move(opener); }
  void set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }
  // Windows created afterwards accept certificates that verify against `root` (test and demo
  // builds, for the service stand-in's CA).
  void trust_extra_root(ExtraRoot root);

  WebViewWindow* create_window(const WindowConfig& config);
  WebViewWindow* window(std::string_view label) const;

  // Any thread: ends the event loop with `code` after the exit-requested event.
  void request_exit(int code);
  // Any thread: ends the loop and starts the program again once it has ended.
  void request_restart();

  bool restart_requested() const { return restart_; }

  // Runs `setup` once the loop is ready (a failure stops the process), then the loop.
  // Returns the exit code.
  int exec(const Setup& setup);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void exit_now(int code);

  CommandRouter router_;
  std::shared_ptr<EventHub> events_;
  QWebEngineProfile* profile_ = nullptr;
  AssetSchemeHandler* scheme_handler_ = nullptr;
  ExitSignals* exit_signals_ = nullptr;
  ExternalOpener opener_;
  std::shared_ptr<const ExtraRoot> extra_root_;
  RunEventHandler run_event_handler_;
  std::vector<QPointer<WebViewWindow>> windows_;
  int next_webview_id_ = 1;
  bool restart_ = false;
  bool exiting_ = false;
};

}  // namespace quorvane::shell
