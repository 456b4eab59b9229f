/*
 * Tests the tray icon setup and the tray itself. TrayIconsTest installs one picture into each
 * hicolor size folder, keeping its file times, and writes an index.theme only where none exists.
 * It also checks which places are searched for the picture files, and in what order. TrayTest
 * builds a Tray with an injected kernel release, program launcher and environment. It then checks
 * which browser command runs, the menu label, and the headless path taken when no display is
 * found.
 */
#include "desktop/tray.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "app/task_pool.h"
#include "desktop/tray_icons.h"
#include "fakes/captured_log.h"
#include "fakes/fake_clock.h"
#include "fakes/temp_dir.h"

namespace hk::desktop {
namespace {

namespace fs = std::filesystem;

// The theme index, line by line as the icon theme expects it.
const char* const kIndexTheme =
    "[Icon Theme]\n"
    "Name=Hicolor\n"
    "Comment=Harkwell tray icons\n"
    "Directories=16x16/apps,22x22/apps,24x24/apps,32x32/apps,48x48/apps\n"
    "Hidden=true\n"
    "\n"
    "[16x16/apps]\nSize=16\nContext=Applications\nType=Fixed\n"
    "\n"
    "[22x22/apps]\nSize=22\nContext=Applications\nType=Fixed\n"
    "\n"
    "[24x24/apps]\nSize=24\nContext=Applications\nType=Fixed\n"
    "\n"
    "[32x32/apps]\nSize=32\nContext=Applications\nType=Fixed\n"
    "\n"
    "[48x48/apps]\nSize=48\nContext=Applications\nType=Fixed\n";

// The size folders named in the index's Directories line; every one must receive a copy.
const std::vector<std::string> kSizes = {"16x16", "22x22", "24x24", "32x32", "48x48"};

class TrayIconsTest : public ::testing::Test {
  protected:
    // Only the file's bytes and times matter here, not whether it is a valid image.
    void SetUp() override {
        dir.write("picture.png", "\x89PNG not really");
        // An old picture: its times must come along.
        struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'123, 0}};
        // times[0] is the access time and times[1] the modification time. Making them differ lets
        // the test see that each copy keeps the source's modification time rather than getting the
        // current one.
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "picture.png").c_str(), times, 0), 0);
    }
    fs::path hicolor() const { return dir / "icons/hicolor"; }

    test::TempDir dir;
    test::CapturedLog log;
};

TEST_F(TrayIconsTest, ThePictureGoesToEverySizeWithItsTimesAndTheIndexIsWritten) {
    EXPECT_EQ(hicolor_index_theme_content(), kIndexTheme);
    ASSERT_TRUE(install_png_user_icons(dir / "picture.png", hicolor()));
    for (const auto& size : kSizes) {
        fs::path copy = hicolor() / size / "apps" / "harkwell.png";
        ASSERT_TRUE(fs::exists(copy)) << copy;
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'123);
    }
    std::ifstream in(hicolor() / "index.theme", std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, kIndexTheme);
}

// A theme index that is already present is left byte for byte as it was. Because it lacks the tray
// sizes, a warning is logged.
TEST_F(TrayIconsTest, AnExistingIndexIsNeverReplaced) {
    fs::create_directories(hicolor());
    const std::string theirs = "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n";
    std::ofstream(hicolor() / "index.theme") << theirs;
    ASSERT_TRUE(install_png_user_icons(dir / "picture.png", hicolor()));
    std::ifstream in(hicolor() / "index.theme");
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, theirs);
    EXPECT_TRUE(log.contains("does not list the tray icon sizes"));
}

// A regular file named 22x22 blocks that size's folder. The install logs the failure and still
// returns true because the other sizes succeed.
TEST_F(TrayIconsTest, OneSizeFailingLeavesTheOthersAndNoneMeansNotInstalled) {
    fs::create_directories(hicolor());
    std::ofstream(hicolor() / "22x22") << "in the way";
    EXPECT_TRUE(install_png_user_icons(dir / "picture.png", hicolor()));
    EXPECT_TRUE(
        log.contains("Could not install tray icon to " + (hicolor() / "22x22" / "apps").string()));
    EXPECT_TRUE(fs::exists(hicolor() / "48x48/apps/harkwell.png"));

    std::ofstream(dir / "not-a-dir") << "file";
    // A destination that is a file, or a picture that does not exist, gives false; the missing
    // picture also leaves no folders behind.
    EXPECT_FALSE(install_png_user_icons(dir / "picture.png", dir / "not-a-dir"));
    EXPECT_FALSE(install_png_user_icons(dir / "missing.png", dir / "elsewhere"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_F(TrayIconsTest, ThePictureIsTakenFromTheFirstPlaceThatHasIt) {
    // The PNG search returns the first base that has resources/Harkwell.png and nullopt when none
    // has it.
    for (const char* base : {"pkg", "exe", "cwd"}) fs::create_directories(dir / base / "resources");
    std::ofstream(dir / "exe/resources/Harkwell.png") << "x";
    std::ofstream(dir / "cwd/resources/Harkwell.png") << "x";
    EXPECT_EQ(find_tray_png({dir / "pkg", dir / "exe", dir / "cwd"}),
              dir / "exe/resources/Harkwell.png");
    EXPECT_EQ(find_tray_png({dir / "pkg"}), std::nullopt);

    // The general tray's picture: the working directory's own first.
    std::ofstream(dir / "cwd/resources/Harkwell.ico") << "x";
    EXPECT_EQ(find_tray_ico({dir / "pkg", dir / "cwd"}), dir / "cwd/resources/Harkwell.ico");
    // With no icon in the bases, the bare relative name comes back.
    EXPECT_EQ(find_tray_ico({dir / "pkg"}), fs::path("Harkwell.ico"));
    // A Harkwell.ico in the working directory wins over the base's own copy. The old directory is
    // restored afterwards so later tests are unaffected.
    const fs::path before = fs::current_path();
    fs::current_path(dir / "exe");
    std::ofstream("Harkwell.ico") << "x";
    EXPECT_EQ(find_tray_ico({dir / "cwd"}), fs::path("Harkwell.ico"));
    fs::current_path(before);

    // A packaged program (bin/harkwell) looks in share/harkwell first.
    auto bases = tray_png_bases("/opt/hk/bin/harkwell");
    ASSERT_GE(bases.size(), 3u);
    EXPECT_EQ(bases[0], fs::path("/opt/hk/share/harkwell"));
    EXPECT_EQ(bases[1], fs::path("/opt/hk/bin"));
    EXPECT_EQ(bases[2], fs::current_path());
}

class TrayTest : public ::testing::Test {
  protected:
    // Each Tray gets fake hooks. The kernel release comes from the fixture field, and the launcher
    // records every argv, returning -1 for programs in failing and 4242 otherwise. The environment
    // knows only the given map, so by default no display variable exists.
    Tray make(std::map<std::string, std::string> env = {}) {
        Tray::Options o;
        o.icons_dir = dir / "icons";
        o.kernel_release = [this] { return release; };
        o.start_program = [this](const std::vector<std::string>& argv) {
            started.push_back(argv);
            return failing.count(argv[0]) ? -1 : 4242;
        };
        o.environment = [env](const char* name) {
            auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
        };
        // The callback stands in for the detection loop; loops counts how many times it runs.
        return Tray(
            rt, [this] { ++loops; }, o);
    }

    test::FakeClock clock;
    app::TaskPool pool{1};
    app::Runtime rt{clock, pool};
    test::TempDir dir;
    test::CapturedLog log;
    std::string release = "6.1.0-28-amd64";
    std::set<std::string> failing;
    std::vector<std::vector<std::string>> started;
    int loops = 0;
};

TEST_F(TrayTest, TheBrowserOpensTheStartPageOnThePortInUse) {
    rt.settings.update([](app::Settings& s) { s.gui_remote_access_port = 8082; });
    const std::string url = "http://localhost:8082/index.html";
    const std::vector<std::string> chromium = {"chromium-browser", "--disable-gpu",
                                               "--disable-software-rasterizer",
                                               "--disable-extensions", url};
    const std::vector<std::string> xdg = {"xdg-open", url};
    struct Case {
        std::string release;
        std::set<std::string> failing;
        std::vector<std::vector<std::string>> expected;
    };
    // With the first release only xdg-open starts. With the second, chromium-browser starts with
    // its flags, and when that launch returns -1, xdg-open is tried next.
    const std::vector<Case> cases = {
        {"6.1.0-28-amd64", {}, {xdg}},
        {"6.6.31+rpt-rpi-v8", {}, {chromium}},
        {"6.6.31+rpt-rpi-v8", {"chromium-browser"}, {chromium, xdg}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        release = c.release;
        failing = c.failing;
        // Cleared for each case so it holds only the launches of that case.
        started.clear();
        Tray tray = make();
        tray.tray_open_gui_browser();
        EXPECT_EQ(started, c.expected);
    }
}

TEST_F(TrayTest, TheMenuLabelEndsInTheInstanceId) {
    Tray tray = make();
    // With no instance id set, the label keeps its trailing space.
    EXPECT_EQ(tray.menu_label(), "Open Harkwell GUI ");
    rt.settings.update([](app::Settings& s) { s.instance_id = "Station 3"; });
    EXPECT_EQ(tray.menu_label(), "Open Harkwell GUI Station 3");
}

// With an empty environment no display is found. hand_over runs the loop once on the caller's
// thread and selects no tray backend, and the later calls do nothing except set the shutdown flag.
// The icons folder is never created.
TEST_F(TrayTest, WithoutADisplayTheDetectionLoopRunsOnTheCallingThreadAndNothingElse) {
    Tray tray = make();
    tray.hand_over();
    EXPECT_EQ(loops, 1);
    EXPECT_EQ(tray.backend(), TrayBackend::None);
    EXPECT_EQ(log.count("No display available - running headless without a tray icon"), 1);
    // With no tray these do nothing.
    tray.update_icon_menu();
    tray.tray_stop_after_shutdown();
    tray.shutdown_requested_set_true();
    EXPECT_TRUE(rt.shutdown_requested);
    EXPECT_FALSE(fs::exists(dir / "icons"));
}

}  // namespace
}  // namespace hk::desktop
