#pragma once

// The program log "Harkwell": one line per entry in the form
// "YYYY-MM-DD HH:MM:SS - Harkwell - LEVEL - file.cpp:123 - message",
// written to standard error and to logfiles/Harkwell.log.

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace hk::app {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// DEBUG, INFO, WARNING, ERROR, CRITICAL in any letter case; anything else is INFO.
LogLevel parse_log_level(std::string_view name);
const char* log_level_name(LogLevel level);

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view line) = 0;
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    void set_level(LogLevel level) { level_.store(level); }
    LogLevel level() const { return level_.load(); }
    bool enabled(LogLevel level) const { return level >= level_.load(); }
    void set_sinks(std::vector<std::shared_ptr<LogSink>> sinks);

    void log(LogLevel level, const char* file, int line, std::string_view message);

private:
    std::string name_;
    std::atomic<LogLevel> level_{LogLevel::Info};
    std::mutex sinks_mutex_;  // guards sinks_
    std::vector<std::shared_ptr<LogSink>> sinks_;
};

// The program log and the web server's two logs, with the sinks they share.
class Logging {
public:
    static Logging& instance();

    Logger& program() { return program_; }
    Logger& web_requests() { return web_requests_; }
    Logger& web_app() { return web_app_; }

    // Sets up (again) the file and console sinks at the given level; the web
    // logs get one level less. With `dir` empty the log directory is
    // `default_logfiles_dir()`, or logfiles under the working directory when
    // that cannot be created. Throws when no log directory can be made.
    Logger& setup(std::string_view level_name, const std::filesystem::path& dir = {});

    // Directory of the attached log file, or the default one.
    std::filesystem::path logfiles_dir() const;
    std::filesystem::path default_logfiles_dir() const;
    std::filesystem::path audio_dir() const { return logfiles_dir().parent_path() / "audio"; }

private:
    Logging();

    Logger program_{"Harkwell"};
    Logger web_requests_{"harkwell.http"};
    Logger web_app_{"harkwell.web"};
    mutable std::mutex dir_mutex_;  // guards file_dir_
    std::filesystem::path file_dir_;
};

inline Logger& program_log() { return Logging::instance().program(); }
Logger& setup_logging(std::string_view level_name = "INFO");

// Message with a failure's details on the following line.
std::string with_details(std::string_view message, const std::exception& e);

}  // namespace hk::app

#define HK_LOG(logger, lvl, ...)                                                          \
    do {                                                                                  \
        auto& hk_logger_ = (logger);                                                      \
        if (hk_logger_.enabled(lvl)) hk_logger_.log(lvl, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    } while (0)

#define LOG_DEBUG(...) HK_LOG(::hk::app::program_log(), ::hk::app::LogLevel::Debug, __VA_ARGS__)
#define LOG_INFO(...) HK_LOG(::hk::app::program_log(), ::hk::app::LogLevel::Info, __VA_ARGS__)
#define LOG_WARNING(...) HK_LOG(::hk::app::program_log(), ::hk::app::LogLevel::Warning, __VA_ARGS__)
#define LOG_ERROR(...) HK_LOG(::hk::app::program_log(), ::hk::app::LogLevel::Error, __VA_ARGS__)
#define LOG_CRITICAL(...) HK_LOG(::hk::app::program_log(), ::hk::app::LogLevel::Critical, __VA_ARGS__)
// Logs a caught failure at ERROR: the message, then its details on the next line.
#define LOG_EXCEPTION(message, e) \
    HK_LOG(::hk::app::program_log(), ::hk::app::LogLevel::Error, "{}", ::hk::app::with_details(message, e))
