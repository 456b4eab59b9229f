#pragma once

// Alert events: what happened to each page, alert and delivery, with its
// wall-clock time. Alerts and deliveries publish through an EventPublisher;
// the sinks (history, webhooks, MQTT) implement it in deliver and are wired at
// start-up, so the code that publishes knows nothing of where events go.
// publish() never blocks on a sink.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hk::app {

enum class EventType {
    Detection,         // a page was heard; opens its page (tone_kind, tone_end_time, detected_time)
    AlertStarted,      // a new alert opened with `page` as its first page
    PageStacked,       // `page` joined the alert of `alert`
    AlertCommand,      // the page's alert command was started
    RecordingStarted,  // the alert of `alert` began to record
    RecordingEnded,    // state "completed", "aborted" or "failed"; `duration` in seconds
    AudioFile,         // `path` ("mp3"/"wav" in `detail`) was written for `page`
    Delivery,          // a delivery of `page` changed state: "pending", "sent" or "failed"
};

std::string_view event_type_name(EventType type);

// A page is known by its tone set's description and the moment its handling began.
struct PageKey {
    std::string description;
    double alert_time = 0.0;

    bool empty() const { return description.empty(); }
    bool operator==(const PageKey&) const = default;
};

struct Event {
    EventType type = EventType::Detection;
    double time = 0.0;  // seconds since the epoch
    PageKey page;       // the page the event is about (the first page for alert-wide events)
    PageKey alert;      // the first page of the page's alert, where known

    // Detection
    std::string tone_kind;       // "abTone", "longTone", "fivetone" or "unknown"
    double tone_end_time = 0.0;  // end of the last frame that held the tone; 0 when unknown
    double detected_time = 0.0;  // when the detector reported it; 0 when unknown

    // RecordingEnded, Delivery
    std::string state;
    double duration = 0.0;

    // AudioFile: the file's name; Delivery: what it went to (recipients, address, topic)
    std::string path;
    std::string target;
    // Delivery: "mail", "zel_prealert", "zel_audio", "command", "upload", "webhook", "mqtt";
    std::string channel;
    std::string detail;             // the mail's kind, the file's kind
    std::string reason;             // why a delivery failed
    std::uint64_t delivery_id = 0;  // the same for every state of one delivery
    int attempts = 0;
};

// A new id for one delivery's events, unique in this process.
std::uint64_t next_delivery_id();

class EventPublisher {
  public:
    virtual ~EventPublisher() = default;
    virtual void publish(const Event& event) = 0;
};

// Hands every event to each sink added at start-up, in the order added. A sink
// that throws is skipped for that event.
class EventBus : public EventPublisher {
  public:
    void add(std::shared_ptr<EventPublisher> sink);
    void publish(const Event& event) override;

  private:
    mutable std::mutex mutex_;  // guards sinks_
    std::vector<std::shared_ptr<EventPublisher>> sinks_;
};

}  // namespace hk::app
