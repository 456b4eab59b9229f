#pragma once

#include <string>
#include <vector>

namespace hk::util {

// run_and_wait's result for a program stopped at its time limit.
inline constexpr int kTimedOut = -2;

// Runs a program (searched on PATH) with an argument vector and waits for it.
// Returns its exit status, or -1 when it could not be started or was killed.
// With `quiet` its output is discarded, otherwise it shares ours. With a limit
// (seconds, above 0) a program still running after it is killed and reaped,
// and the result is kTimedOut.
int run_and_wait(const std::vector<std::string>& argv, bool quiet = false,
                 double limit_seconds = 0.0);

// Starts a program (searched on PATH) without a shell and without waiting for
// it; the child is reaped in the background. Returns its pid, or -1 when it
// could not be started (not found, not executable).
int start_program(const std::vector<std::string>& argv);

// Starts `command` through /bin/sh without waiting for it; the child is reaped
// in the background so it never lingers as a zombie. Returns its pid, or -1.
int start_shell(const std::string& command);

}  // namespace hk::util
