#include "app/release_gate.h"

namespace quorvane::app {

Status ask_release_gate() { return ok_status(); }

}  // namespace quorvane::app
