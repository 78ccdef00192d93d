// The smallest Qt web view that does what the application's window does at start: one static page
// served from memory through a custom secure scheme, the bridge script from Qt's resources, and a
// QWebChannel echo object. The baseline for start-up time, memory and the bridge round trip.
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QObject>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "shell/engine_flags.h"

namespace {

constexpr char kScheme[] = "bare";

class Echo final : public QObject {
  Q_OBJECT

 public Q_SLOTS:
  void invoke(const QString& id, const QString&, const QString&) {
    Q_EMIT resolved(id, true, QStringLiteral("\"1.0.13\""));
  }

 Q_SIGNALS:
  void resolved(const QString& id, bool ok, const QString& payloadJson);
};

class StaticPage final : public QWebEngineUrlSchemeHandler {
 public:
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    QByteArray body;
    QByteArray mime = "text/html";
    if (job->requestUrl().path() == QLatin1String("/qwebchannel.js")) {
      QFile script(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
      script.open(QIODevice::ReadOnly);
      body = script.readAll();
      mime = "text/javascript";
    } else {
      body = QByteArrayLiteral(
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorvane</title>"
          "<script src=\"/qwebchannel.js\"></script></head>"
          "<body><div id=\"app\"></div></body></html>");
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    job->reply(mime, buffer);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  // The application's rendering path, so the comparison is like with like.
  quorvane::shell::match_scene_graph_to_engine();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  StaticPage handler;
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler(kScheme, &handler);
  QWebEngineView view;
  Echo echo;
  QWebChannel channel;
  channel.registerObject(QStringLiteral("bridge"), &echo);
  view.page()->setWebChannel(&channel);
  view.resize(900, 700);
  view.load(QUrl(QStringLiteral("bare://localhost/index.html")));
  view.show();
  return QApplication::exec();
}

#include "bare_webview.moc"
