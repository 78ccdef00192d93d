#pragma once

#include <QApplication>
#include <QCoreApplication>

#include "shell/asset_server.h"

namespace quorvane::testing {

// The one QApplication of a test program that opens web views: offscreen without a display, no
// sandbox (tests run as root in CI), and the application's scheme registered before it exists.
inline QApplication* start_web_app(const char* name) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  shell::register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  static int argc = 1;
  static char* argv[] = {const_cast<char*>(name), nullptr};
  return new QApplication(argc, argv);
}

}  // namespace quorvane::testing
