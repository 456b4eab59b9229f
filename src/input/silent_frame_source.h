#pragma once

// The no-input fallback: frames of silence at the pace of a capture stream,
// so the loop runs (web interface, refreshes, shutdown) while no audio input
// is wired.

#include "app/clock.h"
#include "input/frame_source.h"

namespace hk::input {

class SilentFrameSource : public FrameSource {
public:
    SilentFrameSource(app::Clock& clock, int chunk, long long sample_rate)
        : clock_(clock), chunk_(chunk), sample_rate_(sample_rate) {}

    Frame record(double, const std::string&) override {
        clock_.sleep(static_cast<double>(chunk_) / static_cast<double>(sample_rate_));
        return Frame(static_cast<std::size_t>(chunk_), 0);
    }

private:
    app::Clock& clock_;
    int chunk_;
    long long sample_rate_;
};

}  // namespace hk::input
