#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace quorvane::shell {

// One running instance per user. The first launch holds a lock file and listens on a local
// socket; a later launch hands its argument list and working directory to it and ends.
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  // Called in the running instance, on the main thread, for every later launch.
  using Handler = std::function<void(const QStringList& args, const QString& cwd)>;

  // `key` names the instance (the bundle identifier); the lock and socket live in `dir`.
  SingleInstance(const QString& key, const QString& dir);
  ~SingleInstance() override;
  Q_DISABLE_COPY_MOVE(SingleInstance)

  // True when this process is the first instance. Otherwise the arguments have been handed to
  // the running one (or could not be, which is logged) and the caller should exit with 0.
  bool acquire_or_forward(const QStringList& args, const QString& cwd);

  void set_handler(Handler handler) { handler_ = std::move(handler); }

  // Stops listening and drops the lock, so that a restarted instance can take over.
  void release();

 private:
  void on_connection();

  QString lock_path_;
  QString socket_path_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  Handler handler_;
};

}  // namespace quorvane::shell
