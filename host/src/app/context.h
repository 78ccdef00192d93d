#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/asset_table.h"
#include "shell/webview_window.h"
#include "support/result.h"

namespace quorvane::app {

inline constexpr char kProductName[] = "Quorvane";
inline constexpr char kIdentifier[] = "com.quorvane.desktop";
inline constexpr char kVersion[] = "1.0.13";
inline constexpr char kDescription[] = "Quorvane Desktop - VPN Client";
inline constexpr char kDevUrl[] = "http://127.0.0.1:5173/";
inline constexpr char kFrontendDist[] = "../dist";

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

// Everything the framework needs to open the window and host the front end, compiled in.
struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string description;
  SemVer version;
  std::string version_text;
  std::string dev_url;
  std::string frontend_dist;
  std::array<const char*, 5> bundle_icons{};
  shell::WindowConfig main_window;
  std::string content_security_policy;  // as served, with the script hashes (app/security_policy.h)
  nlohmann::ordered_json plugins;       // per plug-in configuration
  const shell::AssetTable* assets = nullptr;
};

// Builds the context; fails on an unparsable version or development URL, or an asset table
// without "/index.html".
Result<AppContext> build_context(const shell::AssetTable& assets);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Ends the
// process with status 101 when that thread cannot be created or the build fails.
AppContext build_context_on_large_stack(const shell::AssetTable& assets);

// Parses "MAJOR.MINOR.PATCH" strictly.
Result<SemVer> parse_context_version(std::string_view text);

}  // namespace quorvane::app
