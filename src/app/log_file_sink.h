#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "app/log.h"

namespace hk::app {

// Harkwell.log with daily rotation to Harkwell.log.YYYY-MM-DD (the day the file
// covers), 30 kept. Several processes may share the directory: every write and
// rotation happens under an exclusive flock on the directory itself, and each
// writer reopens the file when another one has rotated it.
class LogFileSink : public LogSink {
public:
    static constexpr int kKeepRotated = 30;

    explicit LogFileSink(std::filesystem::path dir, std::string file_name = "Harkwell.log");
    ~LogFileSink() override;
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

    void write(std::string_view line) override;
    const std::filesystem::path& dir() const { return dir_; }

private:
    void rotate_if_due();
    void prune();
    void reopen_if_replaced();

    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::mutex mutex_;  // guards fd_ within the process
    int dir_fd_ = -1;
    int fd_ = -1;
};

class ConsoleSink : public LogSink {
public:
    void write(std::string_view line) override;

private:
    std::mutex mutex_;
};

}  // namespace hk::app
