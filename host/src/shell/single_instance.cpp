/*
 * Keeps one running instance per key. The first process to take the lock file listens on a local
 * socket beside it; later processes send that socket their arguments and working directory, then
 * return. acquire_or_forward is called once per process. on_connection then runs on the lock
 * holder's event loop and passes each received message to the handler, if one is set. release,
 * which the destructor also runs, stops listening and frees the lock.
 */
#include "shell/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QThread>
#include <chrono>

#include "support/log.h"

namespace quorvane::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 5s;  // the first instance may still be starting
constexpr auto kRetryPause = 50ms;
constexpr auto kAckTimeout = 3s;
constexpr qint64 kMaxMessageBytes = 1 << 20;

const auto& logger() {
  static auto l = log::module("single_instance");
  return l;
}

int ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

}  // namespace

SingleInstance::SingleInstance(const QString& key, const QString& dir)
    : lock_path_(QDir(dir).filePath(key + QStringLiteral(".lock"))),
      socket_path_(QDir(dir).filePath(key + QStringLiteral(".sock"))) {
  // Creates the directory so the lock file and the socket can be made there.
  QDir().mkpath(dir);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::acquire_or_forward(const QStringList& args, const QString& cwd) {
  lock_ = std::make_unique<QLockFile>(lock_path_);
  lock_->setStaleLockTime(0);  // a lock is stale only when its process is gone
  // tryLock(0) does not wait, so a live holder means this process forwards its arguments.
  if (lock_->tryLock(0)) {
    QLocalServer::removeServer(socket_path_);  // left behind by a crashed run
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    // A failed listen is only logged. The lock is still held and true is still returned.
    if (!server_.listen(socket_path_)) {
      logger()->error("[single-instance] listen failed: {}", server_.errorString().toStdString());
    }
    return true;
  }
  lock_.reset();

  // One compact JSON line ending in a newline, such as {"args":["--x"],"cwd":"/tmp"}, which the
  // receiver reads with readLine.
  QJsonObject message{{"args", QJsonArray::fromStringList(args)}, {"cwd", cwd}};
  QByteArray payload = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
  QElapsedTimer timer;
  timer.start();
  // kConnectTimeout.count() is 5 seconds, and times 1000 that gives 5000 ms against elapsed().
  // With 50 ms connect waits and 50 ms pauses, that allows about 50 tries.
  while (timer.elapsed() < kConnectTimeout.count() * 1000) {
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    if (socket.waitForConnected(ms(kRetryPause))) {
      socket.write(payload);
      socket.waitForBytesWritten(ms(kAckTimeout));
      socket.waitForReadyRead(ms(kAckTimeout));
      // Returns false after the reply arrives or its 3-second wait runs out, whether or not "ok"
      // came back.
      return false;
    }
    QThread::msleep(kRetryPause.count());
  }
  logger()->error("[single-instance] the running instance did not answer");
  return false;
}

void SingleInstance::on_connection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // More than 1 MiB buffered ends the connection before any newline is looked for, so one
      // overlong message cannot keep filling the buffer.
      if (socket->bytesAvailable() > kMaxMessageBytes) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine()) return;
      // Text that is not a JSON object gives an empty object, and the handler then gets no args
      // and an empty cwd.
      QJsonObject message = QJsonDocument::fromJson(socket->readLine()).object();
      // The acknowledgement goes out and the socket disconnects before the handler runs.
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      QStringList args;
      for (const auto& v : message.value("args").toArray()) args << v.toString();
      if (handler_) handler_(args, message.value("cwd").toString());
    });
  }
}

void SingleInstance::release() {
  server_.close();
  if (lock_) {
    lock_->unlock();
    lock_.reset();
  }
}

}  // namespace quorvane::shell
