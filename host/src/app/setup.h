#pragma once

#include <QImage>
#include <QStringList>

#include "support/result.h"

namespace quorvane::shell {
class Application;
class WebViewWindow;
}  // namespace quorvane::shell

namespace quorvane::app {

// The tray steps of the setup: the menu, the `TrayMenuState` registration, then the icon. The tray
// is kept as long as the application, also when its icon fails.
Status install_tray(shell::Application& app, shell::WebViewWindow* main, const QImage& image);

// The setup sequence, run once on the event-loop thread when the loop is ready, with the tray
// image read beforehand (`read_tray_image`). An error stops the process.
Status setup_app(shell::Application& app, const QStringList& args, const QImage& tray_image);

}  // namespace quorvane::app
