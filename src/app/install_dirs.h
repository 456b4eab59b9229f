#pragma once

// Where the program finds its own data (the web interface, the tray pictures):
// beside the executable in a build or run directory, or in share/harkwell of
// an installed tree (bin/harkwell beside share/harkwell/).

#include <filesystem>
#include <string_view>

namespace hk::app {

// The directory that holds the running program; the working directory when
// it cannot be told.
std::filesystem::path executable_dir();

// `name` beside `exe_dir` when it exists there, else in
// `exe_dir`/../share/harkwell/ when it exists there, else beside `exe_dir`.
std::filesystem::path find_data_dir(const std::filesystem::path& exe_dir, std::string_view name);

// True when `exe_dir` has no gui of its own but an installed tree's
// share/harkwell/gui: the program runs from a shared bin directory.
bool is_installed_layout(const std::filesystem::path& exe_dir);

// find_data_dir for the running program.
inline std::filesystem::path data_dir(std::string_view name) {
    return find_data_dir(executable_dir(), name);
}

}  // namespace hk::app
