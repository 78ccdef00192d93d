/*
 * Builds the tray and routes its events to the app. The tray has a menu of five items, each tagged
 * with an id in its object name, and an icon that shows the menu. build_menu must run before
 * build_icon, which attaches menu_ and connects it. TrayMenuState keeps QPointers to the items, so
 * update_tray notices deleted ones. Menu picks are matched on the object name in
 * handle_tray_menu_event, and icon clicks carry a QPointer to the main window.
 */
#include "app/tray.h"

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QStringList>

#include "app/cleanup.h"
#include "shell/application.h"
#include "shell/runtime.h"
#include "shell/webview_window.h"

// The icon resources live in a static library; make sure they are registered.
static void init_icon_resources() { Q_INIT_RESOURCE(icons); }

namespace quorvane::app {
namespace {

struct ItemSpec {
  const char* id;
  const char* text;
  bool enabled;
};

// Status starts disabled, so it only shows text; handle_tray_menu_event has no branch for its id.
constexpr ItemSpec kStatus{"tray-status", "未连接", false};
constexpr ItemSpec kToggle{"tray-toggle", "连接", true};
constexpr ItemSpec kNodes{"tray-nodes", "选择节点…", true};
constexpr ItemSpec kShow{"show", "显示主窗口", true};
constexpr ItemSpec kQuit{"quit", "退出 Quorvane", true};

QAction* add_item(QMenu& menu, const ItemSpec& spec) {
  QAction* action = menu.addAction(QString::fromUtf8(spec.text));
  action->setObjectName(QString::fromLatin1(spec.id));
  action->setEnabled(spec.enabled);
  return action;
}

}  // namespace

std::unique_ptr<Tray> Tray::build_menu() {
  std::unique_ptr<Tray> tray(new Tray);
  tray->menu_ = std::make_unique<QMenu>();
  QMenu& menu = *tray->menu_;
  tray->state_.status = add_item(menu, kStatus);
  menu.addSeparator();
  tray->state_.toggle = add_item(menu, kToggle);
  tray->state_.nodes = add_item(menu, kNodes);
  menu.addSeparator();
  tray->state_.show = add_item(menu, kShow);
  tray->state_.quit = add_item(menu, kQuit);
  return tray;
}

QImage read_tray_image(const char* resource) {
  init_icon_resources();
  return QImage(QString::fromLatin1(resource));
}

Status Tray::build_icon(shell::Application& app, shell::WebViewWindow* main, const QImage& image) {
  // Checked before any icon exists, so on failure the tray keeps its menu and has no icon.
  if (image.isNull()) return Error{"托盘图标加载失败"};

  icon_ = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(image)));
  icon_->setToolTip(QStringLiteral("Quorvane"));
  icon_->setContextMenu(menu_.get());
  // menu_ is the connection's context object, so the connection ends with the menu.
  QObject::connect(menu_.get(), &QMenu::triggered, menu_.get(), [&app](QAction* action) {
    handle_tray_menu_event(app, action->objectName().toStdString());
  });
  // The QPointer turns null when the window is destroyed, so a later click on the icon does
  // nothing instead of touching a dead window.
  QPointer<shell::WebViewWindow> held(main);
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                   [held](QSystemTrayIcon::ActivationReason reason) { handle_tray_icon_event(held, reason); });
  icon_->show();
  return ok_status();
}

Result<std::unique_ptr<Tray>> Tray::build(shell::Application& app, shell::WebViewWindow* main) {
  auto tray = build_menu();
  if (auto shown = tray->build_icon(app, main, read_tray_image()); !shown) {
    return Error{shown.error()};
  }
  return tray;
}

Tray::~Tray() {
  // icon_ is declared after menu_, so it is destroyed first and never outlives the menu it shows.
  if (icon_) icon_->hide();
}

Status update_tray(TrayMenuState& state, const std::string& status, const std::string& toggle,
                   const std::string& nodes, const std::string& show, const std::string& quit) {
  // These are references to the QPointers themselves, so each check sees whether the action exists
  // at that moment.
  const std::pair<QPointer<QAction>&, const std::string&> items[] = {
      {state.status, status}, {state.toggle, toggle}, {state.nodes, nodes},
      {state.show, show},     {state.quit, quit}};
  for (const auto& [action, text] : items) {
    if (!action) return Error{"the tray menu item no longer exists"};
    action->setText(QString::fromStdString(text));
  }
  return ok_status();
}

void handle_tray_menu_event(shell::Application& app, std::string_view id) {
  if (id == kShow.id) {
    show_window(app);
  } else if (id == kQuit.id) {
    // Cleanup runs first, then the event loop is asked to end with code 0.
    cleanup_before_exit();
    app.request_exit(0);
  } else if (id == kNodes.id) {
    show_window(app);
    app.events().emit_event(kOpenNodeSelectorEvent, nullptr);
  } else if (id == kToggle.id) {
    app.events().emit_event(kToggleConnectionEvent, nullptr);
  }
}

void handle_tray_icon_event(const QPointer<shell::WebViewWindow>& main,
                            QSystemTrayIcon::ActivationReason reason) {
  // Qt reports a released left click over the icon as Trigger.
  if (reason != QSystemTrayIcon::Trigger || !main) return;
  main->bring_forward();
}

void show_window(shell::Application& app) {
  // The task is posted to the main thread, and the window is looked up by label only when it runs;
  // if the window is gone by then, nothing happens.
  shell::runtime::post_to_main([&app] {
    if (auto* main = app.window("main")) main->bring_forward();
  });
}

bool is_launched_minimized(const QStringList& args) {
  return args.contains(QStringLiteral("--minimized"));
}

}  // namespace quorvane::app
