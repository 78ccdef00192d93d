#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include "shell/asset_server.h"

namespace quorvane::testing {

// The one QApplication of a test program that opens web views: offscreen without a display, no
// sandbox (tests run as root in CI), and the application's scheme registered before it exists.
//
// The web engine runs threads of its own that are stopped and joined only when the
// QApplication is destroyed. A test program that returns from main with it still alive unloads
// the libraries under those threads, which crashes at exit now and then. Register this
// environment once per program: it creates the application before the first test and destroys
// it after the last suite's TearDownTestSuite, when every window, page and profile is gone.
class WebAppEnvironment final : public ::testing::Environment {
 public:
  explicit WebAppEnvironment(const char* name) : name_(name) {}

  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    shell::register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    argv_[0] = const_cast<char*>(name_);
    app_ = new QApplication(argc_, argv_);
  }

  void TearDown() override {
    // Deferred deletions (pages that asked for deleteLater) must run while the engine lives.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete app_;
    app_ = nullptr;
  }

 private:
  const char* name_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  QApplication* app_ = nullptr;
};

}  // namespace quorvane::testing

// One line at namespace scope of each web-engine test program.
#define QUORVANE_WEB_TEST_PROGRAM(name)                                      \
  [[maybe_unused]] static ::testing::Environment* const kWebAppEnvironment = \
      ::testing::AddGlobalTestEnvironment(new ::quorvane::testing::WebAppEnvironment(name))
