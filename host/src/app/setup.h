#pragma once

#include <QStringList>

#include "support/result.h"

namespace quorvane::shell {
class Application;
}

namespace quorvane::app {

// The setup sequence, run once on the event-loop thread when the loop is ready. An error stops
// the process.
Status setup_app(shell::Application& app, const QStringList& args);

}  // namespace quorvane::app
