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
        app::program_log().set_sinks({sink_});
        app::program_log().set_level(app::LogLevel::Debug);
    }
    ~LogCapture() {
        app::program_log().set_sinks({});
        app::program_log().set_level(app::LogLevel::Info);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::scoped_lock lock(sink_->mutex);
        return sink_->lines;
    }
    std::string text() const {
        std::string all;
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
