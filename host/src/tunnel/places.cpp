/*
 * Resolves where the application's files live: the executable's directory comes from Qt when an
 * application object exists, otherwise from the /proc/self/exe link, and the resource directory is
 * derived from it per platform. app_places pairs that resolver with the configuration-directory
 * one.
 */
#include "tunnel/places.h"

#include <QCoreApplication>
#include <QString>
#include <system_error>

#include "support/paths.h"

#ifndef QUORVANE_RESOURCE_DIR
#define QUORVANE_RESOURCE_DIR "resources"
#endif

namespace quorvane::tunnel {
namespace {

namespace fs = std::filesystem;

Result<fs::path> executable_dir() {
  if (QCoreApplication::instance() != nullptr) {
    return fs::path(QCoreApplication::applicationDirPath().toStdString());
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{ec.message()};
  return self.parent_path();
}

}  // namespace

Result<fs::path> app_resource_dir() {
  auto dir = executable_dir();
  if (!dir) return dir;
#ifdef __APPLE__
  // <bundle>/Contents/MacOS/<executable> -> <bundle>/Contents/Resources
  return dir->parent_path() / "Resources";
#else
  const fs::path configured(QUORVANE_RESOURCE_DIR);
  // An absolute build-time path is used as it is; a relative one such as "resources" lands beside
  // the executable.
  return configured.is_absolute() ? configured : *dir / configured;
#endif
}

const Places& app_places() {
  static const Places places{&app_resource_dir, &paths::app_config_dir};
  return places;
}

}  // namespace quorvane::tunnel
