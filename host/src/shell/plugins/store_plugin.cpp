/*
 * Keeps the front end's key-value stores. Each loaded file gets a resource id, its JSON object
 * lives in memory, and commands that carry that id read or change it. load resolves the path under
 * the data directory and reuses the id of a file already loaded; otherwise it reads the file once
 * and records it in both maps, while get_store only looks the id up. Changes stay in memory until
 * save writes the whole object, with owner-only modes, through write_file_atomically, and its
 * temporary file is removed on every failure path. set checks the resulting file size and nesting,
 * and undoes itself when refused.
 */
#include "shell/plugins/store_plugin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "shell/plugins/plugin_args.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/paths.h"

namespace quorvane::shell {
namespace {

const auto& logger() {
  static const auto instance = log::module("store");
  return instance;
}

// Number of names to try when a temporary name is already taken. Each try uses a fresh 48-bit
// suffix.
constexpr int kTempNameAttempts = 16;
// Owner read and write only for store files. The directory mode adds owner execute so the
// directory can be entered.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;
// Largest u32. It is the upper bound for a rid argument, and it is also the value at which load
// stops handing out ids, so ids run from 1 to 0xFFFFFFFE.
constexpr std::uint32_t kMaxRid = 0xFFFF'FFFF;
constexpr int kFileIndent = 2;

std::string errno_text(int error) { return std::strerror(error); }

// Closes the descriptor and removes the temporary file unless released after a successful rename.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes first, then removes the file unless release emptied the path. Every early return in
  // write_file_atomically relies on this cleanup.
  ~TempFile() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Returns close's result the first time and 0 afterwards. fd_ becomes -1 so the destructor never
  // closes twice.
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  // After the rename the temporary name no longer belongs to this write, so the destructor must
  // not unlink it.
  void release() { path_.clear(); }

 private:
  int fd_;
  std::filesystem::path path_;
};

std::string random_suffix() {
  // Seeded once per process from random_device. The mask keeps 48 bits, which always print as
  // exactly 12 hex digits, with zero padding when needed.
  static std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{:012x}", engine() & 0xFFFF'FFFF'FFFFULL);
}

// Creates the missing directories of `dir` with owner-only access.
Status ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return ok_status();
  // Recurses up to the root first, so ancestors are created top-down. The root's parent is the
  // root itself, which ends the recursion.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = ensure_private_dir(dir.parent_path()); !parent) return parent;
  }
  // EEXIST is accepted because the directory may appear between the is_directory check and mkdir.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    return Error{fmt::format("failed to create directory {}: {}", dir.string(), errno_text(errno))};
  }
  return ok_status();
}

// Reads the whole file; a missing file gives nullopt.
Result<std::optional<std::string>> read_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT means the store was never saved, which is not an error.
    if (errno == ENOENT) return std::optional<std::string>{};
    return Error{fmt::format("failed to read {}: {}", file.string(), errno_text(errno))};
  }
  std::string text;
  std::array<char, 16384> buffer{};
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied before close, because close could overwrite it.
      int error = errno;
      ::close(fd);
      return Error{fmt::format("failed to read {}: {}", file.string(), errno_text(error))};
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// The stored object of `file`: empty when the file is missing, empty or not a JSON object (the
// file itself stays until the next save replaces it).
Result<Json> read_store_file(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return Error{text.error()};
  // A missing file and a zero-byte file both give an empty store.
  if (!text->has_value() || (*text)->empty()) return Json::object();
  // The parser's reason may quote stored values: it is not logged.
  auto parsed = support::parse_json<Json>(**text);
  // Example: a file holding [1,2] parses but is not an object, so the store starts empty, just as
  // it does for unparsable text.
  if (!parsed || !parsed->is_object()) {
    logger()->error("[store] {} is not a JSON object; starting empty", file.string());
    return Json::object();
  }
  return std::move(parsed).value();
}

// The file text `save` writes for `data`.
std::string file_text(const Json& data) {
  // Two-space indent. Invalid UTF-8 in strings is replaced, so such a string does not make dump
  // throw.
  std::string text = data.dump(kFileIndent, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

// Whether `data` may be kept: its file must stay small and readable by read_store_file.
Status check_store_limits(const Json& data) {
  // Measures the exact text save would write, trailing newline included, so the limit applies to
  // the real file size.
  const std::string text = file_text(data);
  if (text.size() > kMaxStoreFileBytes) {
    return Error{fmt::format("store value refused: the store file would take {} bytes, at most {}",
                             text.size(), kMaxStoreFileBytes)};
  }
  // json_nesting_error gives a reason when the same text nests too deep, and that reason becomes
  // the refusal text.
  if (auto deep = support::json_nesting_error(text)) {
    return Error{fmt::format("store value refused: {}", *deep)};
  }
  return ok_status();
}

Error store_not_found(std::uint32_t rid) {
  return Error{fmt::format("store not found: no store with resource id {}", rid)};
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             mode_t mode) {
  const std::filesystem::path dir = target.parent_path();
  std::optional<TempFile> temp;
  // Tries up to kTempNameAttempts names. O_EXCL makes a taken name fail with EEXIST, which moves
  // on to the next name. O_NOFOLLOW refuses a symlink at that name. Any other error ends the
  // write.
  for (int attempt = 0; attempt < kTempNameAttempts && !temp; ++attempt) {
    // The name sits in the target's own directory, such as ".auth.bin.<12 hex digits>.tmp", so the
    // rename stays within one filesystem.
    auto path = dir / fmt::format(".{}.{}.tmp", target.filename().string(), random_suffix());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      temp.emplace(fd, std::move(path));
    } else if (errno != EEXIST) {
      return Error{fmt::format("failed to write {}: {}", target.string(), errno_text(errno))};
    }
  }
  if (!temp)
    return Error{fmt::format("failed to write {}: no free temporary name", target.string())};

  // The umask may have narrowed the mode; set it exactly before any content exists.
  if (::fchmod(temp->fd(), mode) != 0) {
    return Error{fmt::format("failed to write {}: {}", target.string(), errno_text(errno))};
  }
  const char* data = content.data();
  std::size_t left = content.size();
  // write may take fewer bytes than asked. The loop advances by the count written and retries on
  // EINTR.
  while (left > 0) {
    ssize_t n = ::write(temp->fd(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{fmt::format("failed to write {}: {}", target.string(), errno_text(errno))};
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data is flushed to disk before the rename, so the target never names an unflushed file. A
  // close failure counts as a write failure.
  if (::fsync(temp->fd()) != 0 || temp->close() != 0) {
    return Error{fmt::format("failed to write {}: {}", target.string(), errno_text(errno))};
  }
  // rename replaces the target in one step. On failure the TempFile destructor removes the
  // temporary file and the target stays as it was.
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    return Error{fmt::format("failed to replace {}: {}", target.string(), errno_text(errno))};
  }
  temp->release();

  // Make the rename itself durable; the file is in place either way.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return ok_status();
}

Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& data_dir,
                                                 std::string_view relative) {
  auto refuse = [&](std::string_view why) {
    return Error{fmt::format("invalid store path {:?}: {}", relative, why)};
  };
  if (relative.empty()) return refuse("empty");
  if (relative.find('\0') != std::string_view::npos) return refuse("contains NUL");
  if (relative.find('\\') != std::string_view::npos) return refuse("contains a backslash");
  // Checked after the empty test, so front() has a character to read.
  if (relative.front() == '/') return refuse("absolute paths are not allowed");

  std::filesystem::path result = data_dir;
  std::size_t start = 0;
  // Splits on '/' and checks every part. The <= condition also visits the part after a trailing
  // slash, so "a/" fails as an empty component. Example: "sub/auth.bin" becomes
  // data_dir/sub/auth.bin, while "a//b" and "a/../b" are refused.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (part.empty()) return refuse("empty path component");
    if (part == "." || part == "..") return refuse("relative components are not allowed");
    result /= std::string(part);
    start = end + 1;
  }
  return result;
}

StorePlugin::StorePlugin() = default;

StorePlugin::StorePlugin(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

// Looked up on first use and cached on success. A failed lookup is not stored, so the next call
// tries again.
Result<std::filesystem::path> StorePlugin::data_dir() {
  if (!data_dir_) {
    auto dir = paths::app_data_dir();
    if (!dir) return Error{dir.error()};
    data_dir_ = *dir;
  }
  return *data_dir_;
}

Result<std::filesystem::path> StorePlugin::file_for(std::string_view relative) {
  auto dir = data_dir();
  if (!dir) return Error{dir.error()};
  return resolve_store_path(*dir, relative);
}

bool StorePlugin::handle(std::string_view command, const Json& args, const Caller& /*caller*/,
                         Responder respond) {
  // These commands are addressed by rid. load and get_store take a path instead, so they are
  // dispatched separately.
  static constexpr std::array<std::string_view, 12> kStoreCommands = {
      "get",  "set",    "has",     "delete", "clear",  "reset",
      "keys", "values", "entries", "length", "reload", "save"};
  if (command == "load") {
    respond(load(args));
  } else if (command == "get_store") {
    respond(get_store(args));
  } else if (std::find(kStoreCommands.begin(), kStoreCommands.end(), command) !=
             kStoreCommands.end()) {
    respond(on_store(command, args));
  } else {
    // Other commands return false without an answer.
    return false;
  }
  return true;
}

CommandOutcome StorePlugin::load(const Json& args) {
  auto path = read_arg<std::string>(args, "path", "load");
  if (!path) return Error{path.error()};
  // Options (defaults, auto-save) are not supported: changes are written on `save` only.
  if (auto options = read_optional_arg<Json>(args, "options", "load"); !options) {
    return Error{options.error()};
  }
  auto file = file_for(*path);
  if (!file) return Error{file.error()};
  // A file that is already loaded returns its existing rid without being reread, so every loader
  // shares one in-memory object, unsaved changes included. Paths are compared after resolution.
  if (auto it = rid_by_file_.find(*file); it != rid_by_file_.end()) return Json(it->second);

  auto data = read_store_file(*file);
  // A read error other than a missing file refuses the load, and no rid is used.
  if (!data) {
    logger()->error("[store] load {}: {}", *path, data.error());
    return Error{data.error()};
  }
  // Checked before the increment, so next_rid_ never wraps to 0.
  if (next_rid_ == kMaxRid) return Error{"store not loaded: no free resource id"};
  std::uint32_t rid = next_rid_++;
  logger()->info("[store] loaded {} ({} keys)", *path, data->size());
  // Both maps are filled together, so rid_by_file_ and stores_ describe the same stores.
  stores_.emplace(rid, Store{*file, std::move(data).value()});
  rid_by_file_.emplace(*file, rid);
  return Json(rid);
}

CommandOutcome StorePlugin::get_store(const Json& args) {
  auto path = read_arg<std::string>(args, "path", "get_store");
  if (!path) return Error{path.error()};
  auto file = file_for(*path);
  if (!file) return Error{file.error()};
  auto it = rid_by_file_.find(*file);
  // get_store never loads a file: a path that is not loaded yet answers null.
  if (it == rid_by_file_.end()) return Json(nullptr);
  return Json(it->second);
}

CommandOutcome StorePlugin::on_store(std::string_view command, const Json& args) {
  // The rid is read as an integer in 0..kMaxRid, so -1 or 4294967296 is rejected with "expected
  // u32". A 0 passes the read but fails the lookup, because ids start at 1.
  auto rid = read_integer_arg(args, "rid", command, 0, kMaxRid, "u32");
  if (!rid) return Error{rid.error()};
  auto found = stores_.find(static_cast<std::uint32_t>(*rid));
  if (found == stores_.end()) return store_not_found(static_cast<std::uint32_t>(*rid));
  Store& store = found->second;
  Json& data = store.data;

  if (command == "get" || command == "has" || command == "delete") {
    auto key = read_arg<std::string>(args, "key", command);
    if (!key) return Error{key.error()};
    auto it = data.find(*key);
    bool exists = it != data.end();
    if (command == "has") return Json(exists);
    if (command == "delete") {
      if (exists) data.erase(it);
      return Json(exists);
    }
    // get answers [value, true] or [null, false], which lets a stored null be told apart from a
    // missing key.
    return Json::array({exists ? *it : Json(nullptr), exists});
  }
  if (command == "set") {
    auto key = read_arg<std::string>(args, "key", command);
    if (!key) return Error{key.error()};
    auto value = read_arg<Json>(args, "value", command);
    if (!value) return Error{value.error()};
    std::optional<Json> previous;
    // The old value is moved out before the overwrite so it can be put back.
    if (auto it = data.find(*key); it != data.end()) previous = std::move(*it);
    data[*key] = std::move(value).value();
    // Checks the whole store after the change. Example: a value that pushes the file text past
    // 1048576 bytes is refused, and the key returns to its old state.
    if (auto fits = check_store_limits(data); !fits) {
      // Back to what it was: the old value in its place, or no key at all.
      if (previous) {
        data[*key] = std::move(*previous);
      } else {
        data.erase(*key);
      }
      return Error{fits.error()};
    }
    return Json(nullptr);
  }
  if (command == "clear" || command == "reset") {
    // Both clear and reset empty only the in-memory object. The file keeps its content until save.
    data = Json::object();
    return Json(nullptr);
  }
  if (command == "keys" || command == "values" || command == "entries") {
    Json out = Json::array();
    // Keys, values or [key, value] pairs come out in the object's own iteration order.
    for (const auto& [key, value] : data.items()) {
      if (command == "keys") {
        out.push_back(key);
      } else if (command == "values") {
        out.push_back(value);
      } else {
        out.push_back(Json::array({key, value}));
      }
    }
    return out;
  }
  if (command == "length") return Json(data.size());
  if (command == "reload") {
    // Replaces memory with the file's content and drops unsaved changes. A missing or non-object
    // file gives an empty store.
    auto fresh = read_store_file(store.file);
    if (!fresh) {
      logger()->error("[store] reload {}: {}", store.file.string(), fresh.error());
      return Error{fresh.error()};
    }
    data = std::move(fresh).value();
    return Json(nullptr);
  }
  // save
  if (auto dir = ensure_private_dir(store.file.parent_path()); !dir) {
    logger()->error("[store] save {}: {}", store.file.string(), dir.error());
    return Error{dir.error()};
  }
  // Writes with mode 0600. Errors are logged without the stored data.
  if (auto written = write_file_atomically(store.file, file_text(data), kPrivateFileMode);
      !written) {
    logger()->error("[store] save: {}", written.error());
    return Error{written.error()};
  }
  return Json(nullptr);
}

}  // namespace quorvane::shell
