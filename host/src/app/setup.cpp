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

// Registered once and kept for the life of the process.
std::unique_ptr<Tray>& tray_holder() {
  static std::unique_ptr<Tray> tray;
  return tray;
}

}  // namespace

Status setup_app(shell::Application& app, const QStringList& args) {
  cleanup_stale_residue();

  // Endpoint state, pending update and the endpoint start-up task (service subsystem).
  if (auto registered = register_endpoint_state(); !registered) return registered;

  shell::WebViewWindow* main = app.window("main");
  if (!main || !main->page()) return Error{"the main window \"main\" does not exist"};

  auto tray = Tray::build(app, main);
  if (!tray) return Error{tray.error()};
  tray_holder() = std::move(tray).value();
  host_state().tray = &tray_holder()->state();

  if (is_launched_minimized(args)) main->hide();
  return ok_status();
}

}  // namespace quorvane::app
