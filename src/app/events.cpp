/*
 * Gives each event type the lowercase name it is known by, hands out delivery ids that are unique
 * within the process, and fans each published event out to the bus's sinks. Sinks are added under
 * a mutex, and publishing works on a copy of the list.
 */
#include "app/events.h"

#include <atomic>

#include "app/log.h"

namespace hk::app {

std::string_view event_type_name(EventType type) {
    switch (type) {
        case EventType::Detection:
            return "detection";
        case EventType::AlertStarted:
            return "alert_started";
        case EventType::PageStacked:
            return "page_stacked";
        case EventType::AlertCommand:
            return "alert_command";
        case EventType::RecordingStarted:
            return "recording_started";
        case EventType::RecordingEnded:
            return "recording_ended";
        case EventType::AudioFile:
            return "audio_file";
        case EventType::Delivery:
            return "delivery";
    }
    // Reached only for a value that matches no enumerator, such as one cast from an integer.
    return "unknown";
}

std::uint64_t next_delivery_id() {
    // The counter is atomic and starts at 1, so callers on different threads get distinct ids and
    // 0, the Event default, is never handed out.
    static std::atomic<std::uint64_t> next{1};
    return next++;
}

void EventBus::add(std::shared_ptr<EventPublisher> sink) {
    std::scoped_lock lock(mutex_);
    sinks_.push_back(std::move(sink));
}

void EventBus::publish(const Event& event) {
    std::vector<std::shared_ptr<EventPublisher>> sinks;
    {
        std::scoped_lock lock(mutex_);
        // The list is copied under the lock and the sinks are called outside it, so a slow sink
        // does not hold the mutex and add() can run in the meantime.
        sinks = sinks_;
    }
    for (const auto& sink : sinks) {
        try {
            // Only std::exception is caught, and its text is logged at debug level.
            sink->publish(event);
        } catch (const std::exception& e) {
            LOG_DEBUG("Event sink failed: {}", e.what());
        }
    }
}

}  // namespace hk::app
