/*
 * Swaps the program log's sinks for a single in-memory sink while the object lives and answers
 * substring queries over what it caught. Every query works on a copy of the lines taken under the
 * sink's lock, so logging threads may keep writing.
 */
#pragma once

// Collects the program log's lines for the lifetime of the object, at DEBUG.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/log.h"

namespace hk::test {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        // Replaces any sinks already set rather than adding to them, so nothing else receives the
        // log during the capture.
        app::program_log().set_sinks({sink_});
        app::program_log().set_level(app::LogLevel::Debug);
    }
    ~LogCapture() {
        // Sets level Info on exit, whatever it was before the capture.
        app::program_log().set_sinks({});
        app::program_log().set_level(app::LogLevel::Info);
    }
    // Copies are barred since each would reset the log's sinks and level when destroyed.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::scoped_lock lock(sink_->mutex);
        return sink_->lines;
    }
    std::string text() const {
        std::string all;
        // Lines are joined with no separator added.
        for (const auto& l : lines()) all += l;
        return all;
    }
    // Lines that contain `part`.
    int count(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines()) n += l.find(part) != std::string::npos;
        return n;
    }
    bool contains(const std::string& part) const { return count(part) > 0; }
    // Lines of that level ("INFO", "ERROR", ...) that contain `part`.
    int count_at(const std::string& level, const std::string& part) const {
        int n = 0;
        for (const auto& l : lines()) {
            // The level is found as the text " - LEVEL - " anywhere in the line.
            n += l.find(" - " + level + " - ") != std::string::npos &&
                 l.find(part) != std::string::npos;
        }
        return n;
    }
    bool logged(const std::string& level, const std::string& part) const {
        return count_at(level, part) > 0;
    }
    // `entry` as "LEVEL - part", or just a part of any level.
    bool has(const std::string& entry) const {
        // For example "ERROR - boom" checks ERROR lines for "boom", while "boom" alone matches a
        // line of any level.
        for (const char* level : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}) {
            const std::string prefix = std::string(level) + " - ";
            if (entry.rfind(prefix, 0) == 0) return logged(level, entry.substr(prefix.size()));
        }
        return contains(entry);
    }
    void clear() {
        std::scoped_lock lock(sink_->mutex);
        sink_->lines.clear();
    }

private:
    struct Sink : app::LogSink {
        void write(std::string_view line) override {
            std::scoped_lock lock(mutex);
            lines.emplace_back(line);
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace hk::test
