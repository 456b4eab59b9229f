/*
 * Records each emitted event name with its JSON data, in call order, under a mutex so emits from
 * several threads can be read back.
 */
#pragma once

// An emitter that keeps every event for the test to look at.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/emitter.h"

namespace hk::test {

class RecordingEmitter : public app::Emitter {
public:
    using Event = std::pair<std::string, std::string>;

    void emit(std::string_view event, std::string json_data) override {
        std::scoped_lock lock(mutex_);
        // With fail set the call throws before recording, so failed emits leave no trace in
        // events().
        if (fail) throw std::runtime_error("client gone");
        events_.emplace_back(std::string(event), std::move(json_data));
    }
    std::vector<Event> events() const {
        std::scoped_lock lock(mutex_);
        return events_;
    }
    // Data of the events with that name, in emit order.
    std::vector<std::string> of(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [e, data] : events()) {
            if (e == name) out.push_back(data);
        }
        return out;
    }

    bool fail = false;

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace hk::test
