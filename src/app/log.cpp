/*
 * Formats and routes log entries. Each Logger checks its level, builds one line with time, logger
 * name, level, source file base name and line, and hands it to a copy of its sinks. Logging is a
 * process-wide singleton owning three loggers that write only to the console until setup adds a
 * file sink in the chosen log directory. After setup, the two web loggers run one level less
 * verbose than the program logger.
 */
#include "app/log.h"

#include <unistd.h>

#include <ctime>
#include <typeinfo>

#include "app/install_dirs.h"
#include "app/log_file_sink.h"
#include "util/ini_file.h"

namespace hk::app {

namespace {

// localtime_r fills a caller-owned tm, so concurrent log calls share no static buffer; the
// 19-character stamp fits in 32 bytes.
std::string timestamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// E.g. "src/app/log.cpp" becomes "log.cpp".
std::string_view base_name(const char* path) {
    std::string_view p(path);
    size_t slash = p.find_last_of('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Error and Critical both map to Critical, the top level.
LogLevel less_verbose(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return LogLevel::Info;
        case LogLevel::Info:
            return LogLevel::Warning;
        case LogLevel::Warning:
            return LogLevel::Error;
        default:
            return LogLevel::Critical;
    }
}

}  // namespace

// Case-insensitive; unknown or empty names fall back to Info.
LogLevel parse_log_level(std::string_view name) {
    std::string n = util::to_lower(name);
    if (n == "debug") return LogLevel::Debug;
    if (n == "warning") return LogLevel::Warning;
    if (n == "error") return LogLevel::Error;
    if (n == "critical") return LogLevel::Critical;
    return LogLevel::Info;
}

const char* log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Critical:
            return "CRITICAL";
    }
    return "INFO";
}

void Logger::set_sinks(std::vector<std::shared_ptr<LogSink>> sinks) {
    std::scoped_lock lock(sinks_mutex_);
    sinks_ = std::move(sinks);
}

// The level check comes first, so disabled levels cost no formatting. The sinks are copied under
// the lock and written outside it, so a concurrent set_sinks neither waits on a slow sink nor
// frees one mid-write.
void Logger::log(LogLevel level, const char* file, int line, std::string_view message) {
    if (!enabled(level)) return;
    std::string text = fmt::format("{} - {} - {} - {}:{} - {}\n", timestamp(), name_,
                                   log_level_name(level), base_name(file), line, message);
    std::vector<std::shared_ptr<LogSink>> sinks;
    {
        std::scoped_lock lock(sinks_mutex_);
        sinks = sinks_;
    }
    for (auto& sink : sinks) sink->write(text);
}

Logging& Logging::instance() {
    static Logging logging;
    return logging;
}

// The web loggers start at Warning, so routine request lines stay off the console before setup.
Logging::Logging() {
    // Until setup, entries go to the console only.
    auto console = std::make_shared<ConsoleSink>();
    program_.set_sinks({console});
    web_requests_.set_sinks({console});
    web_app_.set_sinks({console});
    web_requests_.set_level(LogLevel::Warning);
    web_app_.set_level(LogLevel::Warning);
}

std::filesystem::path Logging::default_logfiles_dir() const {
    auto exe_dir = executable_dir();
    // A program in a shared bin directory keeps its logs with the station's
    // work, where its recordings are, not beside the program.
    if (is_installed_layout(exe_dir)) return std::filesystem::current_path() / "logfiles";
    return exe_dir / "logfiles";
}

// An empty file_dir_ means setup has not run; the answer is then the directory setup would try
// first.
std::filesystem::path Logging::logfiles_dir() const {
    std::scoped_lock lock(dir_mutex_);
    return file_dir_.empty() ? default_logfiles_dir() : file_dir_;
}

// E.g. level "debug" sets the program logger to Debug and the web loggers to Info. When no
// directory was named and creating it or opening the file fails, setup retries under the working
// directory; a named directory's failure, or the retry's, propagates.
Logger& Logging::setup(std::string_view level_name, const std::filesystem::path& dir) {
    LogLevel level = parse_log_level(level_name);
    std::filesystem::path target = dir.empty() ? default_logfiles_dir() : dir;
    std::shared_ptr<LogSink> file;
    try {
        std::filesystem::create_directories(target);
        file = std::make_shared<LogFileSink>(target);
    } catch (const std::exception&) {
        if (!dir.empty()) throw;
        // An installation directory we may not write to: log beside the work instead.
        target = std::filesystem::current_path() / "logfiles";
        std::filesystem::create_directories(target);
        file = std::make_shared<LogFileSink>(target);
    }
    auto console = std::make_shared<ConsoleSink>();
    {
        std::scoped_lock lock(dir_mutex_);
        // Recorded before the loggers switch, so logfiles_dir, which the sweep uses, reports the
        // directory actually in use.
        file_dir_ = target;
    }
    program_.set_level(level);
    program_.set_sinks({file, console});
    for (Logger* web : {&web_requests_, &web_app_}) {
        web->set_level(less_verbose(level));
        web->set_sinks({file, console});
    }
    return program_;
}

Logger& setup_logging(std::string_view level_name) { return Logging::instance().setup(level_name); }

// The message and the exception text on separate lines.
std::string with_details(std::string_view message, const std::exception& e) {
    return fmt::format("{}\n{}", message, e.what());
}

}  // namespace hk::app
