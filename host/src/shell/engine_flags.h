#pragma once

#include <string>
#include <string_view>

namespace quorvane::shell {

// The web engine's Chromium switches as the environment variable QTWEBENGINE_CHROMIUM_FLAGS
// gives them (`flags`), with `feature` among the disabled features: added to a
// --disable-features switch already there, or as one of its own.
std::string with_disabled_feature(std::string_view flags, std::string_view feature);

// Keeps the page's timers on time while the window is hidden: past five hidden minutes the
// engine would otherwise run them at most once a minute, and the connection's supervision
// (proxy watchdog, tunnel probe) would slow to that. Must run before the web engine starts.
void keep_hidden_page_timers();

}  // namespace quorvane::shell
