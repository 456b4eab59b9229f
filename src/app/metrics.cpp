/*
 * Records pass times into fixed buckets with relaxed atomics, and counts labelled events such as
 * finished deliveries in a map under a mutex.
 */
#include "app/metrics.h"

#include <algorithm>
#include <cmath>

namespace hk::app {

void PassTimeHistogram::observe(double seconds) {
    // lower_bound picks the first bound at or above the time. So 0.0003 s lands in the 0.0005
    // bucket, a value equal to a bound stays in that bound's bucket, and anything above 0.1 lands
    // in the last, overflow bucket.
    const auto bound = std::lower_bound(kBounds.begin(), kBounds.end(), seconds);
    buckets_[static_cast<std::size_t>(bound - kBounds.begin())].fetch_add(
        1, std::memory_order_relaxed);
    // Negative times add nothing to the sum, which is kept in whole nanoseconds.
    const double ns = std::max(0.0, seconds) * 1e9;
    sum_ns_.fetch_add(static_cast<std::uint64_t>(std::llround(ns)), std::memory_order_relaxed);
}

PassTimeHistogram::Snapshot PassTimeHistogram::snapshot() const {
    Snapshot s;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        s.cumulative[i] = running;
    }
    // The total also counts the overflow bucket, which has no cumulative entry of its own.
    s.count = running + buckets_[kBounds.size()].load(std::memory_order_relaxed);
    s.sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
    return s;
}

void LabelledCounters::add(const std::vector<std::string>& labels, std::uint64_t n) {
    std::scoped_lock lock(mutex_);
    counters_[labels] += n;
}

std::vector<std::pair<std::vector<std::string>, std::uint64_t>> LabelledCounters::snapshot() const {
    std::scoped_lock lock(mutex_);
    std::vector<std::pair<std::vector<std::string>, std::uint64_t>> out;
    for (const auto& [labels, count] : counters_) out.emplace_back(labels, count);
    return out;
}

void DeliveryCounter::publish(const Event& event) {
    // Only finished deliveries count: other event types and the pending state are ignored. The
    // labels are the channel, then the state.
    if (event.type != EventType::Delivery || event.state == "pending") return;
    counters_.add({event.channel, event.state});
}

}  // namespace hk::app
