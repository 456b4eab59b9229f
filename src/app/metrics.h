#pragma once

// What the process has done since it started, for /metrics and /healthz.
// Counters are atomics bumped where the events happen; a scrape reads them
// without stopping anyone.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/events.h"

namespace hk::app {

// Cumulative histogram of pass times in seconds, with fixed bucket bounds.
class PassTimeHistogram {
  public:
    static constexpr std::array<double, 10> kBounds = {0.00001, 0.000025, 0.00005, 0.0001, 0.00025,
                                                       0.0005,  0.001,    0.005,   0.025,  0.1};

    void observe(double seconds);

    struct Snapshot {
        std::array<std::uint64_t, kBounds.size()> cumulative{};  // observations <= each bound
        std::uint64_t count = 0;
        double sum = 0;
    };
    Snapshot snapshot() const;

  private:
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1>
        buckets_{};  // last: above every bound
    std::atomic<std::uint64_t> sum_ns_{0};
};

// Counters told apart by label values ({"mail", "success"}), made at their
// first use. For events far rarer than frames (pages, deliveries): a short lock.
class LabelledCounters {
  public:
    void add(const std::vector<std::string>& labels, std::uint64_t n = 1);
    std::vector<std::pair<std::vector<std::string>, std::uint64_t>> snapshot() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::vector<std::string>, std::uint64_t> counters_;
};

struct Metrics {
    std::atomic<std::uint64_t> frames{0};  // frames read by the detection loop
    std::atomic<std::uint64_t> passes{0};  // passes completed
    PassTimeHistogram pass_seconds;        // a pass's work, without its pause and frame wait
    // Clock time (Clock::now) at the end of the last completed pass; 0 before the first.
    std::atomic<double> last_pass_end{0.0};
    std::atomic<double> started{0.0};  // clock time at start-up

    LabelledCounters pages;       // kind: abTone, longTone, fivetone, unknown
    LabelledCounters alerts;      // kind of the page that opened the alert
    LabelledCounters deliveries;  // channel, outcome ("sent" or "failed")
};

// Counts the finished deliveries published on the event bus, by channel and
// outcome, so every channel is counted the same way without counting code of its own.
class DeliveryCounter : public EventPublisher {
  public:
    explicit DeliveryCounter(LabelledCounters& counters) : counters_(counters) {}
    void publish(const Event& event) override;

  private:
    LabelledCounters& counters_;
};

}  // namespace hk::app
