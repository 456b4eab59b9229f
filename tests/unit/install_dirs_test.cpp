/*
 * Checks find_data_dir and is_installed_layout against directory trees built under a temporary
 * prefix, with the program directory always taken as prefix/bin.
 */
#include "app/install_dirs.h"

#include <gtest/gtest.h>

#include <vector>

#include "fakes/temp_dir.h"

namespace hk::app {
namespace {

namespace fs = std::filesystem;

TEST(InstallDirs, DataBesideTheProgramComesBeforeTheInstalledTree) {
    struct Case {
        const char* what;
        std::vector<const char*> dirs;  // made under the prefix
        const char* file;               // a plain file under the prefix, or null
        const char* expected;           // relative to the prefix
        bool installed;
    };
    // In the first case, bin/gui beside the program wins even though the installed tree also
    // exists. When nothing matches, the bin/gui path is still returned as the fallback. A plain
    // file at the installed location is not accepted. is_installed_layout holds only in the second
    // case.
    const std::vector<Case> cases = {
        {"run directory", {"bin/gui", "share/harkwell/gui"}, nullptr, "bin/gui", false},
        {"installed tree", {"share/harkwell/gui"}, nullptr, "share/harkwell/gui", true},
        {"nothing found", {}, nullptr, "bin/gui", false},
        {"a file is not a directory", {"share/harkwell"}, "share/harkwell/gui", "bin/gui", false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh prefix, so no directory from an earlier case can affect a later
        // one.
        test::TempDir prefix;
        fs::create_directories(prefix / "bin");
        for (const char* d : c.dirs) fs::create_directories(prefix / d);
        if (c.file) prefix.write(c.file, "x");
        EXPECT_EQ(find_data_dir(prefix / "bin", "gui"), prefix / c.expected) << c.what;
        EXPECT_EQ(is_installed_layout(prefix / "bin"), c.installed) << c.what;
    }
}

}  // namespace
}  // namespace hk::app
