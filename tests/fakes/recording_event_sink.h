#pragma once

// An event sink that keeps every alert event for the test to look at.

#include <mutex>
#include <vector>

#include "app/events.h"

namespace hk::test {

class RecordingEventSink : public app::EventPublisher {
  public:
    void publish(const app::Event& event) override {
        std::scoped_lock lock(mutex_);
        events_.push_back(event);
    }
    std::vector<app::Event> events() const {
        std::scoped_lock lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<app::Event> events_;
};

}  // namespace hk::test
