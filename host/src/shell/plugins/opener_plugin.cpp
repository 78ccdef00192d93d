/*
 * Carries out the front end's "open_url" and "reveal_item_in_dir" commands through the desktop
 * services, and provides the URL prefix check that is also used for links the web view hands to
 * the system. handle picks one of the two file-local command functions by name. Each function
 * reads its arguments and validates all of them before it calls QDesktopServices. Every outcome
 * goes to the responder as an Error or a JSON null.
 */
#include "shell/plugins/opener_plugin.h"

#include <fmt/format.h>

#include <QDesktopServices>
#include <QString>
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "shell/plugins/plugin_args.h"
#include "support/log.h"

namespace quorvane::shell {
namespace {

const auto& logger() {
  static const auto instance = log::module("opener");
  return instance;
}

// The allowed patterns "mailto:*", "tel:*", "http://*", "https://*" as literal prefixes.
constexpr std::array<std::string_view, 4> kAllowedPrefixes = {"mailto:", "tel:", "http://",
                                                              "https://"};

// The scheme part only: the rest of a URL may carry a sign-in token.
std::string_view scheme_of(std::string_view url) { return url.substr(0, url.find(':')); }

Error not_allowed(std::string_view url) {
  return Error{fmt::format("Not allowed to open url {}", url)};
}

CommandOutcome open_url(const Json& args) {
  auto url = read_arg<std::string>(args, "url", "open_url");
  if (!url) return Error{url.error()};
  auto with = read_optional_arg<std::string>(args, "with", "open_url");
  if (!with) return Error{with.error()};
  // The prefix check runs on the raw text before any parsing, and a refusal logs only the scheme.
  if (!opener_url_allowed(*url)) {
    logger()->error("[opener] refused a url with scheme {:?}", scheme_of(*url));
    return not_allowed(*url);
  }
  // A "with" program is turned down only after the URL has passed the check, so a URL outside the
  // scope always gets the prefix refusal first.
  if (with->has_value()) {
    return Error{fmt::format("Opening with a chosen program ({}) is not supported", **with)};
  }
  QUrl parsed(QString::fromStdString(*url));
  if (!parsed.isValid()) return Error{fmt::format("Invalid url {}", *url)};
  if (!QDesktopServices::openUrl(parsed)) {
    return Error{fmt::format("Failed to open url {}", *url)};
  }
  return Json(nullptr);
}

CommandOutcome reveal_item_in_dir(const Json& args) {
  std::vector<std::string> items;
  // A non-null "path" wins. "paths" is read only when "path" is missing or null, and in that case
  // "paths" is required.
  if (auto one = read_optional_arg<std::string>(args, "path", "reveal_item_in_dir"); !one) {
    return Error{one.error()};
  } else if (one->has_value()) {
    items.push_back(**one);
  }
  if (items.empty()) {
    auto many = read_arg<std::vector<std::string>>(args, "paths", "reveal_item_in_dir");
    if (!many) return Error{many.error()};
    items = std::move(many).value();
  }
  if (items.empty()) return Error{"No path to reveal"};

  // Check every path before opening anything; each folder opens once.
  std::set<std::filesystem::path> folders;
  for (const std::string& item : items) {
    std::filesystem::path path(item);
    std::error_code ec;
    // A path whose existence check ends in an error counts as missing. Nothing is opened if any
    // path fails here.
    if (!path.is_absolute() || !std::filesystem::exists(path, ec)) {
      return Error{fmt::format("Path {} does not exist or is not absolute", item)};
    }
    // Example: "/a/b/c.txt" and "/a/b/../b/d.txt" both normalise to the parent "/a/b", so that
    // folder opens once. The folder itself is opened; the file is not selected.
    folders.insert(path.lexically_normal().parent_path());
  }
  for (const auto& folder : folders) {
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    // Folders open in set order. A failure stops the remaining ones, and folders already opened
    // stay open.
    if (!QDesktopServices::openUrl(url)) {
      return Error{fmt::format("Failed to reveal {}", folder.string())};
    }
  }
  return Json(nullptr);
}

}  // namespace

bool opener_url_allowed(std::string_view url) {
  for (std::string_view prefix : kAllowedPrefixes) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

bool opener_url_allowed(const QUrl& url) {
  return opener_url_allowed(url.toString(QUrl::FullyEncoded).toStdString());
}

bool open_url_in_system(const QUrl& url) {
  // An invalid QUrl is refused before the prefix check. Both kinds of refusal log only its scheme.
  if (!url.isValid() || !opener_url_allowed(url)) {
    logger()->error("[opener] refused a link with scheme {:?}", url.scheme().toStdString());
    return false;
  }
  return QDesktopServices::openUrl(url);
}

// Returns true once a known command has been answered. Any other command returns false and gets no
// answer here.
bool OpenerPlugin::handle(std::string_view command, const Json& args, const Caller& /*caller*/,
                          Responder respond) {
  if (command == "open_url") {
    respond(open_url(args));
  } else if (command == "reveal_item_in_dir") {
    respond(reveal_item_in_dir(args));
  } else {
    return false;
  }
  return true;
}

}  // namespace quorvane::shell
