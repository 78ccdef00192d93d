#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace quorvane::shell {

// Replaces the application bundle at `target` with the one in `package` (a gzip tar whose
// entries all sit under one top-level folder, the bundle). The new bundle is unpacked into a
// fresh folder beside the target and swapped into place, so a failure at any point leaves the
// old bundle whole. Entries that would land outside the bundle (absolute paths, "..", links
// pointing out) refuse the whole package.
Status install_bundle(std::string_view package, const std::filesystem::path& target);

}  // namespace quorvane::shell
