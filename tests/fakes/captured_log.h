/*
 * Replaces the program log's sinks with one that stores every line at the given level, so tests
 * can search what was logged. The destructor leaves the log with no sinks at Info level, not with
 * whatever settings it had before.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/log.h"

namespace hk::test {

// Collects the program log's lines for the lifetime of the object.
class CapturedLog {
public:
    explicit CapturedLog(app::LogLevel level = app::LogLevel::Debug) : sink_(std::make_shared<Sink>()) {
        app::program_log().set_sinks({sink_});
        app::program_log().set_level(level);
    }
    ~CapturedLog() {
        app::program_log().set_sinks({});
        app::program_log().set_level(app::LogLevel::Info);
    }

    // A copy taken under the sink's lock, while other threads may still be writing lines.
    std::vector<std::string> lines() const {
        std::scoped_lock lock(sink_->mutex);
        return sink_->lines;
    }
    // Counts lines that contain the text anywhere; a line holding it twice counts once.
    int count(const std::string& text) const {
        auto all = lines();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    // Joins the lines without adding any separator.
    std::string text() const {
        std::string t;
        for (const auto& l : lines()) t += l;
        return t;
    }

private:
    struct Sink : app::LogSink {
        void write(std::string_view line) override {
            std::scoped_lock lock(mutex);
            lines.emplace_back(line);
        }
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    // Shared because the program log holds the same sink while it is installed.
    std::shared_ptr<Sink> sink_;
};

}  // namespace hk::test
