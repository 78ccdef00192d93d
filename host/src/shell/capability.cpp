/*
 * Decides whether a front-end call may run at all. authorize first refuses any caller whose page
 * is not local and lets the application's own commands (no "plugin:" prefix) through. For plug-in
 * names it splits the name with parse_plugin_command, requires the main window's label, then
 * checks the pair against a fixed table. The table maps each plug-in name to a sorted list of
 * command names: capability_allows finds the plug-in by a linear scan and the command by binary
 * search. A compile-time check keeps every list sorted. All the data is constexpr, so there is no
 * shared mutable state.
 */
#include "shell/capability.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace quorvane::shell {
namespace {

// One plug-in's entry: its name and a view of its command list. The span refers to one of the
// static arrays below, which live for the whole program.
struct Grant {
  std::string_view plugin;
  std::span<const std::string_view> commands;
};

// Sorted lists, searched with binary search.
constexpr std::array<std::string_view, 7> kApp = {
    "bundle_type", "framework_version", "identifier", "name", "register_listener",
    "remove_listener", "version"};
constexpr std::array<std::string_view, 3> kAutostart = {"disable", "enable", "is_enabled"};
constexpr std::array<std::string_view, 5> kDialog = {"ask", "confirm", "message", "open", "save"};
constexpr std::array<std::string_view, 4> kEvent = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 5> kImage = {"from_bytes", "from_path", "new", "rgba", "size"};
// The order is byte-wise std::string_view comparison, where a prefix sorts first: "remove" before
// "remove_at", and "set_as_app_menu" before "set_as_help_menu_for_nsapp".
constexpr std::array<std::string_view, 22> kMenu = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr std::array<std::string_view, 2> kOpener = {"open_url", "reveal_item_in_dir"};
constexpr std::array<std::string_view, 8> kPath = {"basename", "dirname", "extname", "is_absolute",
                                                   "join", "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 1> kProcess = {"restart"};
constexpr std::array<std::string_view, 1> kResources = {"close"};
constexpr std::array<std::string_view, 14> kStore = {
    "clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
    "reset", "save", "set", "values"};
constexpr std::array<std::string_view, 11> kTray = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::array<std::string_view, 4> kUpdater = {"check", "download", "download_and_install",
                                                      "install"};
constexpr std::array<std::string_view, 4> kWebview = {"get_all_webviews", "internal_toggle_devtools",
                                                      "webview_position", "webview_size"};
constexpr std::array<std::string_view, 28> kWindow = {
    "available_monitors", "current_monitor", "cursor_position", "destroy", "get_all_windows",
    "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
    "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
    "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
    "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
    "theme", "title"};

// The plug-ins the main window may reach; a plug-in not named here is refused whatever the
// command. find_if takes the first entry with a matching name, so a second entry for the same
// plug-in would never be consulted.
constexpr std::array<Grant, 15> kMainCapability = {{
    {"app", kApp},
    {"autostart", kAutostart},
    {"dialog", kDialog},
    {"event", kEvent},
    {"image", kImage},
    {"menu", kMenu},
    {"opener", kOpener},
    {"path", kPath},
    {"process", kProcess},
    {"resources", kResources},
    {"store", kStore},
    {"tray", kTray},
    {"updater", kUpdater},
    {"webview", kWebview},
    {"window", kWindow},
}};

// Runs at compile time, because std::all_of and std::is_sorted are constexpr and the lists are
// constexpr arrays.
constexpr bool all_sorted() {
  return std::all_of(kMainCapability.begin(), kMainCapability.end(), [](const Grant& g) {
    return std::is_sorted(g.commands.begin(), g.commands.end());
  });
}
// A list out of order would make binary_search miss names that are present, silently refusing
// granted commands. This stops the build instead.
static_assert(all_sorted(), "capability lists must stay sorted for binary search");

}  // namespace

// Example: "plugin:window|title" gives {"window", "title"}. Both parts are views into `name`, so
// they are valid only while the caller's string lives. Only the first '|' splits, so
// "plugin:a|b|c" gives command "b|c".
std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  if (!name.starts_with(kPluginPrefix)) return std::nullopt;
  name.remove_prefix(kPluginPrefix.size());
  auto bar = name.find('|');
  // Rejects a missing bar, an empty plug-in name ("plugin:|x") and an empty command ("plugin:x|").
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

// An unknown plug-in and an unlisted command both give false. The comparison is exact and
// case-sensitive.
bool capability_allows(std::string_view plugin, std::string_view command) {
  auto grant = std::find_if(kMainCapability.begin(), kMainCapability.end(),
                            [&](const Grant& g) { return g.plugin == plugin; });
  if (grant == kMainCapability.end()) return false;
  return std::binary_search(grant->commands.begin(), grant->commands.end(), command);
}

// The locality check comes first, so a foreign page gets the same refusal whether or not the
// command exists or is well formed.
Status authorize(std::string_view name, const Caller& caller) {
  if (!caller.local) {
    return Error{fmt::format("{} not allowed: the calling page is not the application's own content", name)};
  }
  // Commands without the prefix are not limited by window or list here; whether they exist is left
  // to the router's handler.
  if (!name.starts_with(kPluginPrefix)) return ok_status();
  auto parsed = parse_plugin_command(name);
  if (!parsed) return Error{fmt::format("Command {} not found", name)};
  // Exact label match: a plug-in command from any window other than "main" is refused even when
  // the capability lists it.
  if (caller.window_label != kMainWindowLabel) {
    return Error{fmt::format("{}.{} not allowed on window \"{}\"", parsed->plugin, parsed->command,
                             caller.window_label)};
  }
  if (!capability_allows(parsed->plugin, parsed->command)) {
    return Error{fmt::format("{}.{} not allowed. Command not found in the window's capability",
                             parsed->plugin, parsed->command)};
  }
  return ok_status();
}

}  // namespace quorvane::shell
