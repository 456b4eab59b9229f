#pragma once

#include <string>
#include <vector>

namespace hk::util {

// Runs a program (searched on PATH) with an argument vector and waits for it.
// Returns its exit status, or -1 when it could not be started or was killed.
// With `quiet` its output is discarded, otherwise it shares ours.
int run_and_wait(const std::vector<std::string>& argv, bool quiet = false);

}  // namespace hk::util
