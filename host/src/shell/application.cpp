#include "shell/application.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <cstdio>

#include "shell/asset_server.h"
#include "shell/exit_signals.h"
#include "shell/extra_root.h"
#include "shell/runtime.h"
#include "support/log.h"

namespace quorvane::shell {
namespace {

Application* g_instance = nullptr;

const auto& logger() {
  static auto l = log::module("application");
  return l;
}

}  // namespace

Application::Application(const AssetTable& assets, const QString& profile_dir, CommandHandler handler)
    : router_(std::move(handler)), events_(std::make_shared<EventHub>()) {
  g_instance = this;
  QApplication::setQuitOnLastWindowClosed(false);  // we raise the exit request ourselves

  profile_ = new QWebEngineProfile(QStringLiteral("quorvane"), this);
  profile_->setPersistentStoragePath(profile_dir);
  profile_->setCachePath(profile_dir + QStringLiteral("/cache"));
  profile_->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
  // The embedded pages are local content; without this the engine refuses every request they make
  // to the service. Where they may connect is the page's security policy's decision.
  profile_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  scheme_handler_ = new AssetSchemeHandler(assets, this);
  profile_->installUrlSchemeHandler(QByteArray(kAppScheme), scheme_handler_);

  router_.add_plugin(events_);
  // The platform's quit arrives as QEvent::Quit, which Qt would turn into close requests that a
  // listening page refuses, so the quit would be lost.
  QCoreApplication::instance()->installEventFilter(this);
  // A kill, a logout or shutdown, Ctrl+C: the same exit; a signal before the loop runs waits.
  exit_signals_ = new ExitSignals([this](int) { request_exit(0); }, this);
}

Application::~Application() {
  for (auto& w : windows_) delete w.data();
  g_instance = nullptr;
}

Application* Application::instance() { return g_instance; }

bool Application::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
    request_exit(0);
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void Application::trust_extra_root(ExtraRoot root) {
  extra_root_ = std::make_shared<const ExtraRoot>(std::move(root));
}

WebViewWindow* Application::create_window(const WindowConfig& config) {
  auto* w = new WebViewWindow(
      config, profile_, router_, *events_, next_webview_id_++,
      [this](const QUrl& url) {
        if (opener_) opener_(url);
      },
      extra_root_);
  windows_.emplace_back(w);
  connect(w, &QObject::destroyed, this, [this] {
    // Destroying the last window ends the application, as closing it would.
    bool any = std::any_of(windows_.begin(), windows_.end(), [](const auto& p) { return !p.isNull(); });
    if (!any) request_exit(0);
  });
  w->show();
  return w;
}

WebViewWindow* Application::window(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w && w->label() == label) return w.data();
  }
  return nullptr;
}

void Application::request_exit(int code) {
  runtime::post_to_main([this, code] { exit_now(code); });
}

void Application::request_restart() {
  runtime::post_to_main([this] {
    restart_ = true;
    exit_now(0);
  });
}

void Application::exit_now(int code) {
  if (run_event_handler_) run_event_handler_(*this, RunEvent::kExitRequested);
  exiting_ = true;
  QCoreApplication::exit(code);
}

int Application::exec(const Setup& setup) {
  QTimer::singleShot(0, this, [this, setup] {
    if (!setup) return;
    if (auto done = setup(*this); !done) {
      logger()->error("[setup] {}", done.error());
      std::fprintf(stderr, "error while running the application: %s\n", done.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  });
  int code = QApplication::exec();
  if (run_event_handler_) run_event_handler_(*this, RunEvent::kExit);
  return code;
}

}  // namespace quorvane::shell
