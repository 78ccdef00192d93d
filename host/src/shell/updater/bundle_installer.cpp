#include "shell/updater/bundle_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

// Entry names are checked before they are rooted in the staging folder (which makes them
// absolute); libarchive still refuses "..", and writing through a link an earlier entry made.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS;

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// A relative path that stays inside its root: no absolute form, no "..", no empty name.
bool is_contained(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

// The entry's path below the archive's top-level folder, or nullopt when it does not belong.
std::optional<fs::path> below_top(const fs::path& entry, std::string& top) {
  auto it = entry.begin();
  if (it == entry.end()) return std::nullopt;
  std::string first = it->string();
  if (first == ".") {  // "./Quorvane.app/..." archives
    if (++it == entry.end()) return fs::path();
    first = it->string();
  }
  if (top.empty()) top = first;
  if (first != top) return std::nullopt;
  fs::path rest;
  for (++it; it != entry.end(); ++it) {
    if (!it->empty() && *it != ".") rest /= *it;
  }
  return rest;
}

// Where a symbolic link at `link` (relative to the root) pointing at `target` resolves to,
// lexically; it must stay inside the root.
bool link_stays_inside(const fs::path& link, const fs::path& target) {
  if (target.is_absolute()) return false;
  fs::path resolved = (link.parent_path() / target).lexically_normal();
  return is_contained(resolved) || resolved == ".";
}

Status extract(std::string_view package, const fs::path& root) {
  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return Error{std::string("the package is not a gzip tar archive: ") + archive_error_string(in.get())};
  }
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), kExtractFlags);

  std::string top;
  bool any = false;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(entry);
    fs::path name = raw ? fs::path(raw) : fs::path();
    if (name.is_absolute()) return Error{"the package holds an absolute path: " + name.string()};
    for (const auto& part : name) {
      if (part == "..") return Error{"the package holds a path with \"..\": " + name.string()};
    }
    auto rest = below_top(name, top);
    if (!rest) return Error{"the package holds more than one top-level folder: " + name.string()};
    if (rest->empty()) continue;  // the top-level folder itself

    if (const char* link = archive_entry_symlink(entry); link && !link_stays_inside(*rest, link)) {
      return Error{"the package holds a link pointing outside the bundle: " + name.string()};
    }
    if (const char* hard = archive_entry_hardlink(entry)) {
      std::string hard_top = top;
      auto hard_rest = below_top(fs::path(hard), hard_top);
      if (!hard_rest || !is_contained(*hard_rest)) {
        return Error{"the package holds a hard link pointing outside the bundle: " + name.string()};
      }
      archive_entry_set_hardlink(entry, (root / *hard_rest).c_str());
    }
    archive_entry_set_pathname(entry, (root / *rest).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return Error{"cannot write " + rest->string() + ": " + archive_error_string(out.get())};
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int data_rc = ARCHIVE_OK;
    while ((data_rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return Error{"cannot write " + rest->string() + ": " + archive_error_string(out.get())};
      }
    }
    if (data_rc != ARCHIVE_EOF) {
      return Error{std::string("the package is damaged: ") + archive_error_string(in.get())};
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return Error{"cannot finish " + rest->string() + ": " + archive_error_string(out.get())};
    }
    any = true;
  }
  if (rc != ARCHIVE_EOF) return Error{std::string("the package is damaged: ") + archive_error_string(in.get())};
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Error{std::string("cannot finish the bundle: ") + archive_error_string(out.get())};
  }
  if (!any) return Error{"the package holds no files"};
  return ok_status();
}

std::error_code system_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// The one step that swaps two paths, where the system has it; macOS moves the old bundle aside.
BundleMoves::Move system_exchange() {
#if defined(__linux__) && defined(SYS_renameat2)
  return [](const fs::path& from, const fs::path& to) -> std::error_code {
    constexpr unsigned kRenameExchange = 1U << 1;
    if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), kRenameExchange) == 0) return {};
    const int error = errno;
    // File systems without the exchange answer EINVAL; old kernels lack the call.
    if (error == EINVAL || error == ENOSYS) return std::make_error_code(std::errc::operation_not_supported);
    return {error, std::generic_category()};
  };
#else
  return nullptr;
#endif
}

// What a swap left: its outcome, and whether the old bundle now lives only in the staging
// folder, which must then outlive the install.
struct Swap {
  Status status;
  bool old_bundle_in_staging = false;
};

// Exchanges two paths in one step where the system can; otherwise moves the old one aside first
// and puts it back if the second move fails.
Swap swap_into_place(const BundleMoves& moves, const fs::path& fresh, const fs::path& target,
                     const fs::path& aside) {
  if (moves.exchange) {
    const std::error_code ec = moves.exchange(fresh, target);
    if (!ec) return {ok_status()};  // `fresh` now holds the old bundle and goes with the staging folder
    if (ec != std::errc::operation_not_supported) {
      return {Error{"cannot swap the bundle into place: " + ec.message()}};
    }
  }
  if (auto ec = moves.rename(target, aside)) return {Error{"cannot move the old bundle aside: " + ec.message()}};
  const std::error_code ec = moves.rename(fresh, target);
  if (!ec) return {ok_status()};
  std::string text = "cannot move the new bundle into place: " + ec.message();
  // The move back often fails for the same cause (the target re-created, a full or read-only
  // volume); then the staging folder holds the only copy of the old bundle.
  if (auto restored = moves.rename(aside, target)) {
    return {Error{text + "; the old bundle could not be moved back (" + restored.message() + ") and is kept at " +
                  aside.string()},
            true};
  }
  return {Error{std::move(text)}};
}

}  // namespace

BundleMoves system_bundle_moves() { return {system_exchange(), system_rename}; }

Status install_bundle(std::string_view package, const fs::path& target, const BundleMoves& moves) {
  std::error_code ec;
  if (!fs::is_directory(target, ec)) return Error{"the application bundle is missing: " + target.string()};
  const fs::path parent = target.parent_path();
  std::string pattern = (parent / ("." + target.filename().string() + ".update-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    return Error{"cannot create a folder beside the bundle: " + std::string(std::strerror(errno))};
  }
  const fs::path staging = pattern;
  const fs::path fresh = staging / target.filename();
  const fs::path aside = staging / (target.filename().string() + ".old");
  auto cleanup = [&] { fs::remove_all(staging, ec); };

  fs::create_directory(fresh, ec);
  if (ec) {
    cleanup();
    return Error{"cannot prepare the new bundle: " + ec.message()};
  }
  if (auto unpacked = extract(package, fresh); !unpacked) {
    cleanup();
    return unpacked;
  }
  auto swapped = swap_into_place(moves, fresh, target, aside);
  if (!swapped.old_bundle_in_staging) cleanup();
  return swapped.status;
}

}  // namespace quorvane::shell
