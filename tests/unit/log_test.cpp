/*
 * Checks logging in four parts. Level names are parsed into LogLevel values. The process-wide
 * Logging singleton can be set up repeatedly without duplicate output. LogFileSink rotates the log
 * by day and keeps a limited number of old files, and delete_old_files sweeps old logs and
 * recordings. Logging::instance is shared by every test in the process, so each test that uses it
 * first calls setup with its own temporary directory.
 */
#include "app/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "app/housekeeping.h"
#include "app/log_file_sink.h"
#include "fakes/temp_dir.h"

namespace hk::app {
namespace {

TEST(Logging, LevelNames) {
    EXPECT_EQ(parse_log_level("debug"), LogLevel::Debug);
    EXPECT_EQ(parse_log_level("DEBUG"), LogLevel::Debug);
    EXPECT_EQ(parse_log_level("Critical"), LogLevel::Critical);
    // Matching ignores letter case, and an unknown name falls back to Info instead of failing.
    EXPECT_EQ(parse_log_level("VERBOSE"), LogLevel::Info);
}

TEST(Logging, RepeatedSetupWritesEachLineOnceInFormat) {
    test::TempDir dir;
    auto& logging = Logging::instance();
    logging.setup("INFO", dir.path());
    logging.setup("debug", dir.path());
    logging.setup("INFO", dir.path());
    HK_LOG(logging.web_app(), LogLevel::Warning, "web warning {}", 1);
    HK_LOG(logging.web_app(), LogLevel::Info, "web info hidden at INFO");
    LOG_DEBUG("hidden");
    LOG_INFO("shown {}", 2);
    std::string text = dir.read("Harkwell.log");
    EXPECT_EQ(logging.logfiles_dir(), dir.path());
    // "hidden" appears in both the debug message and the web_app info message, so this one check
    // requires both to be absent.
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_EQ(text.find("web warning 1"), text.rfind("web warning 1"));
    // The expected line layout is timestamp, program name, level name, source file and line, then
    // the message, separated by " - ".
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - Harkwell - INFO - log_test\.cpp:\d+ - shown 2\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
}

TEST(LogFileSink, RotatesByTheDayTheFileCoversAndKeepsThirty) {
    test::TempDir dir;
    // Thirty-one dated rotated files are created, and the current log is back-dated 48 hours so
    // its day is already over.
    for (int day = 1; day <= 31; ++day) {
        dir.write(fmt::format("Harkwell.log.2020-01-{:02d}", day), "old\n");
    }
    dir.write("Harkwell.log", "yesterday\n");
    std::filesystem::last_write_time(dir / "Harkwell.log",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
    {
        // The sink sees that the current file covers an earlier day and rotates it before writing.
        // Closing the scope destroys the sink, so the write is on disk before the file is read.
        LogFileSink sink(dir.path());
        sink.write("today\n");
    }
    EXPECT_EQ(dir.read("Harkwell.log"), "today\n");
    int rotated = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().filename().string().starts_with("Harkwell.log.")) ++rotated;
    }
    EXPECT_EQ(rotated, LogFileSink::kKeepRotated);
    EXPECT_FALSE(std::filesystem::exists(dir / "Harkwell.log.2020-01-01"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Harkwell.log.2020-01-02"));
}

// Run from a working directory other than the program's, the recordings are
// written under ./audio: that is the folder swept, besides the log directory.
TEST(Housekeeping, SweepCleansTheLogsAndTheRecordingsOfTheWorkingDirectory) {
    test::TempDir logs, work;
    auto& logging = Logging::instance();
    logging.setup("INFO", logs.path());
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    std::filesystem::create_directories(work / "audio" / "sub");
    // touch creates a one-byte file and back-dates its modification time by a fractional number of
    // days.
    auto touch = [](const std::filesystem::path& p, double age_days) {
        std::ofstream(p) << "x";
        const auto when = std::filesystem::file_time_type::clock::now() -
                          std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                              std::chrono::duration<double>(age_days * 86400.0));
        std::filesystem::last_write_time(p, when);
    };
    // The current time in whole seconds since the epoch, as a double, which is the form
    // delete_old_files takes.
    const double today =
        static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    touch(work / "audio" / "old.mp3", 31);
    touch(work / "audio" / "new.mp3", 29);
    touch(logs / "Harkwell.log.2026-01-01", 31);
    std::filesystem::last_write_time(work / "audio" / "sub",
                                     std::filesystem::last_write_time(work / "audio" / "old.mp3"));
    delete_old_files(today);
    std::filesystem::current_path(old_cwd);
    EXPECT_FALSE(std::filesystem::exists(work / "audio" / "old.mp3"));
    EXPECT_TRUE(std::filesystem::exists(work / "audio" / "new.mp3"));
    EXPECT_TRUE(std::filesystem::exists(work / "audio" / "sub"));
    // The 31-day rotated log in the logging directory is removed and the 29-day recording is kept,
    // so the cutoff lies between those two ages.
    EXPECT_FALSE(std::filesystem::exists(logs / "Harkwell.log.2026-01-01"));
}

}  // namespace
}  // namespace hk::app
