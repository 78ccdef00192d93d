#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "shell/command.h"

namespace quorvane::shell {

class CommandRouter;

// The one object a web view's page talks to over QWebChannel. Calls come in through `invoke`;
// answers go out through `resolved` on the main thread, whichever thread produced them.
class Bridge final : public QObject {
  Q_OBJECT

 public:
  // `is_local` tells, at call time, whether the page is the embedded front end.
  Bridge(const CommandRouter& router, std::string window_label, int webview_id,
         std::function<bool()> is_local, QObject* parent = nullptr);
  Q_DISABLE_COPY_MOVE(Bridge)

  const std::string& window_label() const { return window_label_; }
  int webview_id() const { return webview_id_; }

  // Sends an event to this page (main thread).
  void send_event(const std::string& event, const Json& payload);

 public Q_SLOTS:
  void invoke(const QString& id, const QString& name, const QString& args_json);

 Q_SIGNALS:
  // payloadJson: the value's JSON when ok, else the error text as a JSON string.
  void resolved(const QString& id, bool ok, const QString& payloadJson);
  void emitted(const QString& event, const QString& payloadJson);

 private:
  const CommandRouter& router_;
  std::string window_label_;
  int webview_id_ = 0;
  std::function<bool()> is_local_;
};

}  // namespace quorvane::shell
