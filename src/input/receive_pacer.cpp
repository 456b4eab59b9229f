#include "input/receive_pacer.h"

#include <algorithm>
#include <cmath>

namespace hk::input {

ReceivePacer::ReceivePacer(long long sample_rate, double max_pause)
    : rate_(static_cast<double>(std::max<long long>(sample_rate, 1))),
      max_pause_(std::max(max_pause, 0.0)) {}

void ReceivePacer::round(double now, double arrival, std::size_t datagrams, long long samples) {
    if (datagrams == 0) return;
    last_arrival_ = std::min(arrival, now);
    if (last_round_ <= 0) {
        window_start_ = now;
        window_samples_ = 0;
    } else {
        window_samples_ += samples;
        const double span = now - window_start_;
        const double rate = span > 0 ? static_cast<double>(window_samples_) / span : 0;
        // Faster than real time (a flood, a source sending ahead): pause less, at once.
        if (span >= kRateWindow || (span >= kMinWindow && rate >= 2 * rate_)) {
            observed_rate_ = rate;
            window_start_ = now;
            window_samples_ = 0;
        }
    }
    block_samples_ = static_cast<double>(samples) / static_cast<double>(datagrams);
    burst_ = datagrams >= kBurstDatagrams;
    last_round_ = now;
}

double ReceivePacer::pause(std::optional<long long> deficit, double now) const {
    // Until a window has measured the stream, a fast one could overflow the
    // socket's buffer during a pause.
    if (observed_rate_ <= 0 || burst_) return 0;
    if (!deficit) return max_pause_;
    const double rate = std::max(rate_, observed_rate_);
    // The datagrams still to come, of the size seen last: the one that
    // completes the frame arrives that many datagrams' time after the last
    // one received.
    const double datagrams = std::ceil(static_cast<double>(*deficit) / block_samples_ - 1e-9);
    const double p = last_arrival_ + datagrams * block_samples_ / rate - kMargin - now;
    if (p < kMinPauseDatagrams * block_samples_ / rate) return 0;
    return std::min(p, max_pause_);
}

}  // namespace hk::input
