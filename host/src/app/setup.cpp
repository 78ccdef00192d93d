#include "app/setup.h"

#include <memory>

#include "app/cleanup.h"
#include "app/commands.h"
#include "app/service_state.h"
#include "app/tray.h"
#include "shell/application.h"
#include "shell/webview_window.h"

namespace quorvane::app {
namespace {

// Registered once and kept as long as the application: the menu and icon are Qt objects that
// must go before the QApplication does, never among static destructors.
std::unique_ptr<Tray>& tray_holder() {
  static std::unique_ptr<Tray> tray;
  return tray;
}

}  // namespace

Status install_tray(shell::Application& app, shell::WebViewWindow* main, const QImage& image) {
  if (!tray_holder()) {
    QObject::connect(&app, &QObject::destroyed, [] {
      host_state().tray = nullptr;
      tray_holder().reset();
    });
  }
  tray_holder() = Tray::build_menu();
  // Registered before the icon exists, so no tray event can find the state missing.
  host_state().tray = &tray_holder()->state();
  return tray_holder()->build_icon(app, main, image);
}

Status setup_app(shell::Application& app, const QStringList& args, const QImage& tray_image) {
  start_stale_residue_cleanup();

  // Endpoint state, pending update and the endpoint start-up task (service subsystem).
  if (auto registered = register_endpoint_state(); !registered) return registered;

  shell::WebViewWindow* main = app.window("main");
  if (!main || !main->page()) return Error{"the main window \"main\" does not exist"};

  if (auto tray = install_tray(app, main, tray_image); !tray) return tray;

  if (is_launched_minimized(args)) main->hide();
  return ok_status();
}

}  // namespace quorvane::app
