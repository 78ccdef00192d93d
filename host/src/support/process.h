#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quorvane::support {

// What a child program left behind once it ended.
struct ProcessOutput {
  int exit_code = -1;  // -1 when the program was ended by a signal
  std::string std_out;
  std::string std_err;

  bool success() const { return exit_code == 0; }
};

inline constexpr std::chrono::milliseconds kDefaultProcessTimeout{30'000};

// The one way the host runs child programs: the program (a name looked up on PATH as it is at
// the time of the call, or a path containing "/") with an argument list, never through a shell.
// stdin_data is written to the child's standard input, which is then closed. Blocks the calling
// thread until the program ends; needs no event loop, so any thread may call it.
// Errors: the system's text when the program cannot be started ("No such file or directory
// (os error 2)" when it is not found), "timed out after N ms" when it ran too long (it is
// killed). A program that ran and failed is not an error: check ProcessOutput::success().
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout = kDefaultProcessTimeout,
                                  std::string_view stdin_data = {});

// Bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// decode_lossy, then Unicode white space removed from both ends: for error texts of child
// programs.
std::string decode_lossy_trimmed(std::string_view bytes);

}  // namespace quorvane::support
