#include "shell/bridge.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <memory>

#include "shell/args.h"
#include "shell/capability.h"
#include "shell/command_router.h"

namespace quorvane::shell {
namespace {

QString to_qstring(const Json& value) {
  return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

Bridge::Bridge(const CommandRouter& router, std::string window_label, int webview_id,
               std::function<bool()> is_local, QObject* parent)
    : QObject(parent),
      router_(router),
      window_label_(std::move(window_label)),
      webview_id_(webview_id),
      is_local_(std::move(is_local)) {}

void Bridge::send_event(const std::string& event, const Json& payload) {
  Q_EMIT emitted(QString::fromStdString(event), to_qstring(payload));
}

void Bridge::invoke(const QString& id, const QString& name, const QString& args_json) {
  Invocation invocation;
  invocation.name = name.toStdString();
  invocation.caller = Caller{window_label_, is_local_ && is_local_(), webview_id_};

  // Answers may come from any worker and at most once; the page may be gone by then.
  auto answered = std::make_shared<std::atomic_bool>(false);
  QPointer<Bridge> self(this);
  invocation.respond = [self, id, answered](CommandOutcome outcome) {
    if (answered->exchange(true) || !self) return;
    bool ok = outcome.ok();
    QString payload = ok ? to_qstring(outcome.value()) : to_qstring(Json(outcome.error()));
    if (QThread::currentThread() == self->thread()) {
      Q_EMIT self->resolved(id, ok, payload);  // inline commands: no extra trip through the loop
      return;
    }
    QMetaObject::invokeMethod(
        self.data(),
        [self, id, ok, payload] {
          if (self) Q_EMIT self->resolved(id, ok, payload);
        },
        Qt::QueuedConnection);
  };

  // A caller that may not call gets its refusal before the host reads a byte of its text.
  if (auto allowed = authorize(invocation.name, invocation.caller); !allowed) {
    invocation.respond(Error{allowed.error()});
    return;
  }
  auto args = parse_args(args_json.toStdString(), invocation.name);
  if (!args) {
    invocation.respond(Error{args.error()});
    return;
  }
  invocation.args = std::move(args).value();
  router_.route(std::move(invocation));
}

}  // namespace quorvane::shell
