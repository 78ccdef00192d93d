#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace quorvane::shell {

// Replaces `target` with `content` so that readers see the old file or the new one, never a part:
// a uniquely named temporary file beside the target, created with `mode` before any byte is
// written, flushed to disk, then renamed over the target. On failure the old file is untouched and
// no temporary file is left behind.
Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             mode_t mode);

// Maps a store path sent by the front end to a file inside `data_dir`. Only plain relative paths
// are accepted: no absolute path, no "." or ".." component, no empty component, no backslash, no
// NUL.
Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& data_dir,
                                                 std::string_view relative);

// Largest store file `set` lets a store grow to, in bytes (the file `save` would write).
inline constexpr std::size_t kMaxStoreFileBytes = 1024 * 1024;

// Key-value stores persisted as JSON objects in files of the application data directory (the front
// end keeps its session in "auth.bin"). A store is loaded once per path and addressed by its
// resource id afterwards; changes stay in memory until `save`. A `set` that would make the file
// larger than kMaxStoreFileBytes or nest deeper than the host reads JSON is refused and changes
// nothing, so every saved file loads again. Values may be session tokens: they
// are never logged. Runs on the main thread only.
class StorePlugin final : public Plugin {
 public:
  // Files go to the application data directory, looked up on first use.
  StorePlugin();
  // Files go to `data_dir` (tests).
  explicit StorePlugin(std::filesystem::path data_dir);

  std::string_view name() const override { return "store"; }
  bool handle(std::string_view command, const Json& args, const Caller& caller,
              Responder respond) override;

 private:
  struct Store {
    std::filesystem::path file;
    Json data = Json::object();
  };

  Result<std::filesystem::path> data_dir();
  Result<std::filesystem::path> file_for(std::string_view relative);
  CommandOutcome load(const Json& args);
  CommandOutcome get_store(const Json& args);
  CommandOutcome on_store(std::string_view command, const Json& args);

  std::optional<std::filesystem::path> data_dir_;
  std::map<std::filesystem::path, std::uint32_t> rid_by_file_;
  std::map<std::uint32_t, Store> stores_;
  std::uint32_t next_rid_ = 1;
};

}  // namespace quorvane::shell
