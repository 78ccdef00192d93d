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

// Whether the switches `flags` turn the engine's GPU use off (--disable-gpu).
bool disables_gpu(std::string_view flags);

// Without the GPU the engine composes its frames in software; handing each one on to Qt Quick
// through an emulated OpenGL then costs more than the frame itself, so Qt Quick draws in
// software too (QT_QUICK_BACKEND=software), unless the environment chose a backend already.
// Must run before the first window exists.
void match_scene_graph_to_engine();

}  // namespace quorvane::shell
