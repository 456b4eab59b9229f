#pragma once

#include <string>
#include <vector>

namespace hk::util {

// Runs a program (searched on PATH) with an argument vector and waits for it.
// Returns its exit status, or -1 when it could not be started or was killed.
// With `quiet` its output is discarded, otherwise it shares ours.
int run_and_wait(const std::vector<std::string>& argv, bool quiet = false);

// Starts `command` through /bin/sh without waiting for it; the child is reaped
// in the background so it never lingers as a zombie. Returns its pid, or -1.
int start_shell(const std::string& command);

}  // namespace hk::util
