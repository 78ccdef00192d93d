/*
 * Implements two built-in plug-ins that answer front-end queries. WindowPlugin first answers
 * monitor and cursor queries that need no window. Otherwise it picks the target window from the
 * optional "label" argument, or the caller's own label, through the injected lookup. It then
 * answers state queries from a static table, and geometry and actions from an if-chain. Every
 * branch answers synchronously through the responder. AppPlugin returns fixed identity strings.
 * Each handle returns false for a command it does not know, leaving the answer to the router.
 */
#include "shell/core_plugins.h"

#include <QGuiApplication>
#include <QScreen>
#include <QPalette>
#include <map>
#include <QWindow>

#include "shell/webview_window.h"

namespace quorvane::shell {
namespace {

// Multiplies logical sizes by the device pixel ratio and truncates to int. A 1280x720 window at
// ratio 1.5 reports 1920x1080; at ratio 1.25, a width of 1001 gives 1251 (1251.25 truncated).
Json size_json(const QSize& s, qreal scale) {
  return Json{{"width", static_cast<int>(s.width() * scale)}, {"height", static_cast<int>(s.height() * scale)}};
}

Json position_json(const QPoint& p, qreal scale) {
  return Json{{"x", static_cast<int>(p.x() * scale)}, {"y", static_cast<int>(p.y() * scale)}};
}

// A null screen, such as a missing primary screen, gives JSON null. Size and position are scaled
// by that screen's own ratio.
Json monitor_json(const QScreen* screen) {
  if (!screen) return nullptr;
  const qreal scale = screen->devicePixelRatio();
  return Json{{"name", screen->name().toStdString()},
              {"size", size_json(screen->geometry().size(), scale)},
              {"position", position_json(screen->geometry().topLeft(), scale)},
              {"scaleFactor", scale}};
}

}  // namespace

bool WindowPlugin::handle(std::string_view command, const Json& args, const Caller& caller,
                          Responder respond) {
  if (command == "get_all_windows") {
    // Only the main window exists in this application.
    Json labels = Json::array();
    // Lists "main" only when the lookup finds it, so the array is empty once the main window is
    // gone.
    if (lookup_("main")) labels.push_back("main");
    respond(labels);
    return true;
  }
  if (command == "available_monitors") {
    Json list = Json::array();
    for (const QScreen* s : QGuiApplication::screens()) list.push_back(monitor_json(s));
    respond(list);
    return true;
  }
  if (command == "primary_monitor") {
    respond(monitor_json(QGuiApplication::primaryScreen()));
    return true;
  }
  if (command == "cursor_position") {
    // Passed a scale of 1.0, so the cursor position is reported exactly as QCursor gives it.
    respond(position_json(QCursor::pos(), 1.0));
    return true;
  }

  std::string label = caller.window_label;
  // A label that is not a string is ignored, and the caller's own window is used instead.
  if (auto it = args.find("label"); it != args.end() && it->is_string()) label = it->get<std::string>();
  WebViewWindow* w = lookup_(label);
  // Every window-bound command answers through this, so a missing window yields "window not found"
  // instead of a null dereference.
  auto with_window = [&](auto&& fn) {
    if (!w) {
      respond(Error{"window not found"});
      return;
    }
    respond(fn(*w));
  };
  // Computed before the command is known. It is 1.0 when there is no window; with_window then
  // answers the error and the value goes unused.
  const qreal scale = w ? w->devicePixelRatioF() : 1.0;

  using Fn = std::function<Json(WebViewWindow&)>;
  // Built once on first use. std::less<> lets find take a string_view without building a
  // std::string. Each lambda reads only the window passed in.
  static const std::map<std::string_view, Fn, std::less<>> kQueries = {
      {"is_visible", [](WebViewWindow& x) { return Json(x.isVisible()); }},
      {"is_focused", [](WebViewWindow& x) { return Json(x.isActiveWindow()); }},
      {"is_minimized", [](WebViewWindow& x) { return Json(x.isMinimized()); }},
      {"is_maximized", [](WebViewWindow& x) { return Json(x.isMaximized()); }},
      {"is_fullscreen", [](WebViewWindow& x) { return Json(x.isFullScreen()); }},
      {"is_resizable", [](WebViewWindow& x) { return Json(x.minimumSize() != x.maximumSize()); }},
      {"is_decorated", [](WebViewWindow& x) { return Json(!(x.windowFlags() & Qt::FramelessWindowHint)); }},
      {"is_always_on_top", [](WebViewWindow& x) { return Json(bool(x.windowFlags() & Qt::WindowStaysOnTopHint)); }},
      {"is_closable", [](WebViewWindow&) { return Json(true); }},
      {"is_maximizable", [](WebViewWindow&) { return Json(true); }},
      {"is_minimizable", [](WebViewWindow&) { return Json(true); }},
      {"is_enabled", [](WebViewWindow& x) { return Json(x.isEnabled()); }},
      {"title", [](WebViewWindow& x) { return Json(x.windowTitle().toStdString()); }},
      {"theme", [](WebViewWindow&) {
         // Lightness uses Qt's 0–255 scale: above 128 counts as light, and 128 itself counts as
         // dark.
         constexpr int kMidLightness = 128;
         return Json(QGuiApplication::palette().window().color().lightness() > kMidLightness ? "light" : "dark");
       }},
      {"current_monitor", [](WebViewWindow& x) { return monitor_json(x.screen()); }},
  };
  if (auto q = kQueries.find(command); q != kQueries.end()) {
    with_window(q->second);
    return true;
  }
  if (command == "scale_factor") {
    with_window([&](WebViewWindow&) { return Json(scale); });
  } else if (command == "inner_size") {
    with_window([&](WebViewWindow& x) { return size_json(x.size(), scale); });
  } else if (command == "outer_size") {
    with_window([&](WebViewWindow& x) { return size_json(x.frameGeometry().size(), scale); });
  } else if (command == "inner_position") {
    with_window([&](WebViewWindow& x) { return position_json(x.geometry().topLeft(), scale); });
  } else if (command == "outer_position") {
    with_window([&](WebViewWindow& x) { return position_json(x.frameGeometry().topLeft(), scale); });
  } else if (command == "hide") {
    with_window([](WebViewWindow& x) { x.hide(); return Json(nullptr); });
  } else if (command == "destroy") {
    // deleteLater defers deletion to the event loop, so the window is still valid while the null
    // answer is sent.
    with_window([](WebViewWindow& x) { x.deleteLater(); return Json(nullptr); });
  } else if (command == "internal_toggle_maximize") {
    with_window([](WebViewWindow& x) {
      // A maximized window is restored; any other window, including a minimized one, is maximized.
      x.isMaximized() ? x.showNormal() : x.showMaximized();
      return Json(nullptr);
    });
  } else {
    // Unknown command: nothing has been answered, so the router replies "not found".
    return false;
  }
  return true;
}

bool AppPlugin::handle(std::string_view command, const Json&, const Caller&, Responder respond) {
  if (command == "name") {
    respond(Json(identity_.name));
  } else if (command == "identifier") {
    respond(Json(identity_.identifier));
  } else if (command == "version") {
    respond(Json(identity_.version));
  } else if (command == "bundle_type") {
    respond(Json("app"));
  } else if (command == "framework_version") {
    // Reports the Qt runtime's version string.
    respond(Json(qVersion()));
  } else {
    return false;
  }
  return true;
}

}  // namespace quorvane::shell
