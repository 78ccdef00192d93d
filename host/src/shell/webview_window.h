#pragma once

#include <QSize>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

namespace quorvane::shell {

class Bridge;
class CommandRouter;
class EventHub;
class ExtraRoot;

inline constexpr char kCloseRequestedEvent[] = "window://close-requested";

struct WindowConfig {
  std::string label;
  QString title;
  QSize inner_size;
  QSize min_inner_size;
  QString entry_path;  // page of the embedded front end, e.g. "/index.html"
};

// Links the page wants opened outside the web view (target "_blank", control/shift clicks).
using ExternalOpener = std::function<void(const QUrl&)>;

// The page of an application window: link clicks that would open a new window go to the
// system's handler instead of the web view. With an extra root, a certificate error is accepted
// when the server's chain verifies against that root (pages and their requests alike).
class AppPage final : public QWebEnginePage {
  Q_OBJECT

 public:
  AppPage(QWebEngineProfile* profile, ExternalOpener opener,
          std::shared_ptr<const ExtraRoot> extra_root = nullptr, QObject* parent = nullptr);

 protected:
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  ExternalOpener opener_;
};

// A top-level window holding one web view with the command bridge attached.
class WebViewWindow final : public QWidget {
  Q_OBJECT

 public:
  WebViewWindow(const WindowConfig& config, QWebEngineProfile* profile, const CommandRouter& router,
                EventHub& events, int webview_id, ExternalOpener opener,
                std::shared_ptr<const ExtraRoot> extra_root = nullptr);
  Q_DISABLE_COPY_MOVE(WebViewWindow)

  const std::string& label() const { return label_; }
  int webview_id() const { return webview_id_; }
  QWebEnginePage* page() const { return page_; }
  Bridge* bridge() const { return bridge_; }

  // Whether the page currently shown is the embedded front end.
  bool shows_local_content() const;

  // Show, leave the minimised state, take the keyboard focus.
  void bring_forward();

 protected:
  void closeEvent(QCloseEvent* event) override;
  // A minimised window shows nothing: its page is told it is hidden, as when the window hides,
  // so it stops drawing and its view-only timers rest. The web view alone follows only whether
  // it is shown, and window systems differ in what a minimised window is told.
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void sync_page_visibility();

  std::string label_;
  int webview_id_ = 0;
  EventHub& events_;
  AppPage* page_ = nullptr;
  Bridge* bridge_ = nullptr;
};

}  // namespace quorvane::shell
