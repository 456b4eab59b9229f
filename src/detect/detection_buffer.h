#pragma once

// The detection buffer: one slot per frame for the last 50 frames, oldest
// first: the frame's frequency in Hz, or the sentinel for a frame at or below
// the threshold; 0 until 50 frames have passed. Only the detection loop
// appends; any thread may read.

#include <array>
#include <mutex>

#include "app/tones.h"

namespace hk::detect {

class DetectionBuffer {
public:
    static constexpr int kSize = app::DETECTION_BUFFER_SIZE;
    static constexpr double kBelowThreshold = -99999.0;
    using Slots = std::array<double, kSize>;

    DetectionBuffer() { ring_.fill(0.0); }

    // Drops the oldest slot and appends `value` as the newest.
    void append(double value) {
        std::scoped_lock lock(mutex_);
        ring_[oldest_] = value;
        oldest_ = (oldest_ + 1) % kSize;
    }

    double newest() const {
        std::scoped_lock lock(mutex_);
        return ring_[(oldest_ + kSize - 1) % kSize];
    }

    // Every slot, oldest first.
    Slots snapshot() const {
        Slots out;
        std::scoped_lock lock(mutex_);
        for (int i = 0; i < kSize; ++i) out[i] = ring_[(oldest_ + i) % kSize];
        return out;
    }

private:
    mutable std::mutex mutex_;  // guards ring_ and oldest_; held for a copy at most
    Slots ring_;
    int oldest_ = 0;
};

}  // namespace hk::detect
