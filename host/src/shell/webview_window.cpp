/*
 * Builds the application's top-level web windows. Each WebViewWindow owns a view whose AppPage
 * loads the embedded front end and exposes a Bridge over a web channel, and the Bridge is attached
 * to the EventHub so events can reach the page. AppPage turns each new-window request into a
 * throwaway LinkCatcherPage that hands the first main-frame URL to the opener and then deletes
 * itself. With an extra root, AppPage accepts an unknown-authority certificate error only when
 * that root verifies the chain. The window keeps the page's visibility in step with being shown
 * and not minimised, and hands close requests to a page that listens for them.
 */
#include "shell/webview_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineView>

#include "shell/asset_server.h"
#include "shell/bridge.h"
#include "shell/event_hub.h"
#include "shell/extra_root.h"
#include "support/log.h"

namespace quorvane::shell {
namespace {

const auto& logger() {
  static auto l = log::module("webview");
  return l;
}

// A page that exists only to learn where a new-window request was going.
class LinkCatcherPage final : public QWebEnginePage {
 public:
  LinkCatcherPage(QWebEngineProfile* profile, ExternalOpener opener, QObject* parent)
      : QWebEnginePage(profile, parent), opener_(std::move(opener)) {}

 protected:
  // Every request is refused, so the catcher never loads anything. handled_ keeps a second
  // main-frame request, arriving before deleteLater takes effect, from reaching the opener again.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (is_main_frame && !handled_) {
      handled_ = true;
      if (opener_) opener_(url);
      deleteLater();
    }
    return false;
  }

 private:
  ExternalOpener opener_;
  bool handled_ = false;
};

}  // namespace

AppPage::AppPage(QWebEngineProfile* profile, ExternalOpener opener,
                 std::shared_ptr<const ExtraRoot> extra_root, QObject* parent)
    : QWebEnginePage(profile, parent), opener_(std::move(opener)) {
  // Without an extra root no handler is connected, so certificate errors keep the engine's default
  // handling.
  if (!extra_root) return;
  // An error left unanswered here is refused by the engine.
  connect(this, &QWebEnginePage::certificateError, this,
          [extra_root](const QWebEngineCertificateError& error) {
            // Only an unknown-authority error is considered, and only when the chain verifies for
            // the URL's host. Any other kind of certificate error is left unanswered.
            if (error.type() != QWebEngineCertificateError::CertificateAuthorityInvalid ||
                !extra_root->verifies(error.certificateChain(), error.url().host())) {
              return;
            }
            // The signal passes a const reference, and acceptCertificate is not const, so it is
            // called on a copy.
            QWebEngineCertificateError accepted = error;
            accepted.acceptCertificate();
          });
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  // The catcher is parented to this page, so it is freed with the page if no main-frame navigation
  // ever reaches it.
  return new LinkCatcherPage(profile(), opener_, this);
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                       int line, const QString& source) {
  // Refused scripts and other page errors would otherwise vanish silently.
  if (level == ErrorMessageLevel) {
    logger()->error("[webview] {} ({}:{})", message.toStdString(), source.toStdString(), line);
  }
}

WebViewWindow::WebViewWindow(const WindowConfig& config, QWebEngineProfile* profile,
                             const CommandRouter& router, EventHub& events, int webview_id,
                             ExternalOpener opener, std::shared_ptr<const ExtraRoot> extra_root)
    : label_(config.label), webview_id_(webview_id), events_(events) {
  setWindowTitle(config.title);
  setObjectName(QString::fromStdString(config.label));

  auto* view = new QWebEngineView(this);
  // The page's parent is the view, which the window owns, so Qt deletes the page along with the
  // window.
  page_ = new AppPage(profile, std::move(opener), std::move(extra_root), view);
  view->setPage(page_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);

  // The bridge gets a callback instead of a fixed value, so each answer reflects the page's URL at
  // the moment of the call.
  bridge_ = new Bridge(router, label_, webview_id_, [this] { return shows_local_content(); }, this);
  events_.attach(bridge_);
  auto* channel = new QWebChannel(page_);
  channel->registerObject(QStringLiteral("bridge"), bridge_);
  // The channel is set before the first load below, so the front end can find the bridge object
  // from its first page.
  page_->setWebChannel(channel);

  setMinimumSize(config.min_inner_size);
  resize(config.inner_size);
  // Centres the frame on the primary screen's available area. For example, a 1000x700 frame on a
  // 1920x1040 area has its top-left corner moved to (460, 170). With no primary screen the window
  // keeps its default position.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), config.inner_size);
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  page_->load(app_url(config.entry_path));
}

bool WebViewWindow::shows_local_content() const {
  const QUrl url = page_->url();
  // Both the scheme and the host must match. A page under the app scheme on another host counts as
  // not local, and so does any web page.
  return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost);
}

void WebViewWindow::bring_forward() {
  show();
  // Only the minimised bit is cleared, so a maximised or full-screen state survives.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

void WebViewWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) sync_page_visibility();
}

void WebViewWindow::showEvent(QShowEvent* event) {
  // The web view, shown first, has just told its page it is visible.
  QWidget::showEvent(event);
  sync_page_visibility();
}

void WebViewWindow::sync_page_visibility() {
  const bool shown = isVisible() && !isMinimized();
  // The early return skips both the log line and the call when the page already agrees, as happens
  // on most state changes.
  if (page_->isVisible() == shown) return;
  logger()->debug("page {} while the window is {}", shown ? "shown" : "hidden",
                  isMinimized() ? "minimised" : "restored");
  page_->setVisible(shown);
}

void WebViewWindow::closeEvent(QCloseEvent* event) {
  // A page that listens decides what a close means (the front end hides to the tray).
  if (events_.has_listener(kCloseRequestedEvent, webview_id_)) {
    // Ignoring the event keeps the window open; the only thing that happens is the event sent to
    // this window's page.
    event->ignore();
    bridge_->send_event(kCloseRequestedEvent, nullptr);
    return;
  }
  // With no listener registered for this window's id, the close goes ahead as usual.
  event->accept();
}

}  // namespace quorvane::shell
