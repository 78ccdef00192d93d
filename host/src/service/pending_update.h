#pragma once

#include <optional>
#include <string>

#include "shell/updater/updater.h"
#include "support/fair_mutex.h"

namespace quorvane::service {

// An update found by the update check.
struct AppUpdateInfo {
  std::string version;
  std::string notes;  // empty when the update has none
};

// The update found by the last check that found one, held for the install; empty at start.
// Read and changed only while `mutex` is held.
struct PendingUpdate {
  support::FairMutex mutex;
  std::optional<shell::UpdateRecord> update;
};

}  // namespace quorvane::service
