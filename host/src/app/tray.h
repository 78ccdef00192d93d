#pragma once

#include <QImage>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

class QAction;
class QMenu;

namespace quorvane::shell {
class Application;
class WebViewWindow;
}  // namespace quorvane::shell

namespace quorvane::app {

inline constexpr char kToggleConnectionEvent[] = "tray://toggle-connection";
inline constexpr char kOpenNodeSelectorEvent[] = "tray://open-node-selector";
inline constexpr char kTrayIconResource[] = ":/icons/32x32.png";

// The five menu items whose texts the front end sets through `update_tray`.
struct TrayMenuState {
  QPointer<QAction> status;
  QPointer<QAction> toggle;
  QPointer<QAction> nodes;
  QPointer<QAction> show;
  QPointer<QAction> quit;
};

// The tray image from the program's resources; a null image when it cannot be read. The first
// image read in a process loads Qt's list of image-format plug-ins, which takes longer than the
// decoding: the host reads it on a worker while the web engine starts.
QImage read_tray_image(const char* resource = kTrayIconResource);

// The status-bar icon with its menu; lives as long as the process.
class Tray {
 public:
  // The five items and the menu, without an icon yet.
  static std::unique_ptr<Tray> build_menu();
  // Shows the icon with `image` and the menu; `main` is the window a click on the icon brings
  // forward. A null image is the icon's failure.
  Status build_icon(shell::Application& app, shell::WebViewWindow* main, const QImage& image);
  // Both steps.
  static Result<std::unique_ptr<Tray>> build(shell::Application& app, shell::WebViewWindow* main);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  TrayMenuState& state() { return state_; }
  QSystemTrayIcon& icon() { return *icon_; }
  QMenu& menu() { return *menu_; }

 private:
  Tray() = default;

  TrayMenuState state_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

// Sets the five texts in order; on failure the items before the failing one keep their new texts.
Status update_tray(TrayMenuState& state, const std::string& status, const std::string& toggle,
                   const std::string& nodes, const std::string& show, const std::string& quit);

// Reacts to a pick in the tray menu by item id.
void handle_tray_menu_event(shell::Application& app, std::string_view id);

// A left click released over the icon brings `main` forward; other icon events are ignored.
void handle_tray_icon_event(const QPointer<shell::WebViewWindow>& main,
                            QSystemTrayIcon::ActivationReason reason);

// Brings the main window forward: show, leave the minimised state, focus. Any thread.
void show_window(shell::Application& app);

// True when any process argument equals "--minimized".
bool is_launched_minimized(const QStringList& args);

}  // namespace quorvane::app
