/*
 * Adjusts the environment of the web engine and of Qt Quick before they start.
 * with_disabled_feature splits the Chromium switch string into whitespace-separated words. It
 * appends a feature to each existing --disable-features list that lacks it, or adds a new switch,
 * then rejoins the words with single spaces. keep_hidden_page_timers applies this to the flags
 * variable. disables_gpu and match_scene_graph_to_engine choose the software scene graph when the
 * flags turn the GPU off.
 */
#include "shell/engine_flags.h"

#include <QByteArray>
#include <algorithm>
#include <sstream>
#include <vector>

namespace quorvane::shell {
namespace {

constexpr char kFlagsVariable[] = "QTWEBENGINE_CHROMIUM_FLAGS";
constexpr char kSceneGraphVariable[] = "QT_QUICK_BACKEND";
constexpr std::string_view kDisableFeatures = "--disable-features=";
constexpr char kIntensiveWakeUpThrottling[] = "IntensiveWakeUpThrottling";

// Exact match of one comma-separated item: lists("a,bb", "b") is false. Trace: start 0 gives "a",
// start 2 gives "bb", then start 5 ends the loop. start may equal list.size(), so an empty last
// item is also tested.
bool lists(std::string_view list, std::string_view item) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    if (list.substr(start, comma - start) == item) return true;
    start = comma + 1;
  }
  return false;
}

// The flags as the engine reads them: words separated by white space.
std::vector<std::string> words_of(std::string_view flags) {
  std::vector<std::string> words;
  std::istringstream in{std::string(flags)};
  for (std::string word; in >> word;) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::string with_disabled_feature(std::string_view flags, std::string_view feature) {
  auto words = words_of(flags);
  bool merged = false;
  for (auto& word : words) {
    // Every --disable-features switch present is extended, not only the first.
    if (!word.starts_with(kDisableFeatures)) continue;
    const std::string_view list = std::string_view(word).substr(kDisableFeatures.size());
    if (!lists(list, feature)) {
      // Example: "--disable-features=A" becomes "--disable-features=A,IntensiveWakeUpThrottling".
      // An empty list gets no leading comma.
      const std::string added = (list.empty() ? "" : ",") + std::string(feature);
      word += added;
    }
    merged = true;
  }
  if (!merged) words.push_back(std::string(kDisableFeatures) + std::string(feature));
  std::string joined;
  // The original spacing is not kept, since words are rejoined with single spaces. An empty input
  // yields just the new switch.
  for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

void keep_hidden_page_timers() {
  qputenv(kFlagsVariable, QByteArray::fromStdString(with_disabled_feature(
                              qgetenv(kFlagsVariable).toStdString(), kIntensiveWakeUpThrottling)));
}

bool disables_gpu(std::string_view flags) {
  const auto words = words_of(flags);
  return std::ranges::find(words, "--disable-gpu") != words.end();
}

void match_scene_graph_to_engine() {
  if (qEnvironmentVariableIsSet(kSceneGraphVariable)) return;
  // Only the exact word "--disable-gpu" counts; "--disable-gpu-compositing" does not.
  if (disables_gpu(qgetenv(kFlagsVariable).toStdString())) qputenv(kSceneGraphVariable, "software");
}

}  // namespace quorvane::shell
