/*
 * Locates the program's data by path tests alone. executable_dir reads the /proc/self/exe link,
 * find_data_dir prefers a directory beside the executable over the installed share/harkwell tree,
 * and is_installed_layout tells the two layouts apart by where gui exists.
 */
#include "app/install_dirs.h"

#include <system_error>

namespace hk::app {

namespace fs = std::filesystem;

namespace {

fs::path installed_data(const fs::path& exe_dir) {
    return exe_dir.parent_path() / "share" / "harkwell";
}

bool is_dir(const fs::path& p) {
    // Errors such as denied access count as not a directory instead of throwing.
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

fs::path executable_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

fs::path find_data_dir(const fs::path& exe_dir, std::string_view name) {
    fs::path beside = exe_dir / name;
    if (is_dir(beside)) return beside;
    fs::path installed = installed_data(exe_dir) / name;
    if (is_dir(installed)) return installed;
    return beside;
}

bool is_installed_layout(const fs::path& exe_dir) {
    return !is_dir(exe_dir / "gui") && is_dir(installed_data(exe_dir) / "gui");
}

}  // namespace hk::app
