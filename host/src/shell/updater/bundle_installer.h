#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "support/result.h"

namespace quorvane::shell {

// How the installer moves paths, so that tests can make any move fail. `exchange` swaps two
// paths in one step and answers std::errc::operation_not_supported where the file system cannot;
// it is empty where the system has no such step. `rename` moves one path onto another.
struct BundleMoves {
  using Move = std::function<std::error_code(const std::filesystem::path& from,
                                             const std::filesystem::path& to)>;
  Move exchange;
  Move rename;
};

BundleMoves system_bundle_moves();

// Replaces the application bundle at `target` with the one in `package` (a gzip tar whose
// entries all sit under one top-level folder, the bundle). The new bundle is unpacked into a
// fresh folder beside the target and swapped into place, so a failure at any point leaves the
// old bundle whole: at the target, or, when it cannot be moved back there, in that folder, which
// is then kept and named in the error. Entries that would land outside the bundle (absolute
// paths, "..", links pointing out) refuse the whole package.
Status install_bundle(std::string_view package, const std::filesystem::path& target,
                      const BundleMoves& moves = system_bundle_moves());

}  // namespace quorvane::shell
