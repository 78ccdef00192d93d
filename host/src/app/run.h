#pragma once

namespace quorvane::app {

// Starts the application and runs its event loop; ends the process with the loop's exit code.
[[noreturn]] void run(int argc, char** argv);

}  // namespace quorvane::app
