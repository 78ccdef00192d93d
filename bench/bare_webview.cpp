// The smallest Qt web view with a QWebChannel echo object: the baseline for start-up time and
// for the bridge round trip.
#include <QApplication>
#include <QObject>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>

class Echo final : public QObject {
  Q_OBJECT

 public Q_SLOTS:
  void invoke(const QString& id, const QString&, const QString&) {
    Q_EMIT resolved(id, true, QStringLiteral("\"1.0.13\""));
  }

 Q_SIGNALS:
  void resolved(const QString& id, bool ok, const QString& payloadJson);
};

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  Echo echo;
  QWebChannel channel;
  channel.registerObject(QStringLiteral("bridge"), &echo);
  view.page()->setWebChannel(&channel);
  view.resize(900, 700);
  view.setHtml(QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorvane</title>"
                              "<script src=\"qrc:///qtwebchannel/qwebchannel.js\"></script></head>"
                              "<body><div id=\"app\"></div></body></html>"),
               QUrl(QStringLiteral("qrc:///")));
  view.show();
  return QApplication::exec();
}

#include "bare_webview.moc"
