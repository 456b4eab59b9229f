#pragma once

// A frame source that plays a script of generated audio: tones, silence, noise,
// each given in seconds or in whole frames, and failures on chosen frames.
// After the script: silence. With a clock, each frame takes its time, as a
// blocking capture read does.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/clock.h"
#include "input/frame_source.h"

namespace hk::test {

class GeneratorSource : public input::FrameSource {
public:
    explicit GeneratorSource(long long rate = 11025, int chunk = 2048, app::Clock* clock = nullptr)
        : rate_(rate), chunk_(chunk), clock_(clock) {}

    long long rate() const { return rate_; }
    int chunk() const { return chunk_; }

    GeneratorSource& tone(double freq, double seconds, double amplitude = 0.5) {
        return samples_of(freq, static_cast<long long>(std::llround(seconds * rate_)), amplitude);
    }
    GeneratorSource& tone_frames(double freq, int frames, double amplitude = 0.5) {
        return samples_of(freq, static_cast<long long>(frames) * chunk_, amplitude);
    }
    // Frames whose every sample is `value`.
    GeneratorSource& constant_frames(int16_t value, int frames) {
        samples_.insert(samples_.end(), static_cast<std::size_t>(frames) * chunk_, value / 32767.0);
        return *this;
    }
    GeneratorSource& silence(double seconds) { return tone(0, seconds, 0); }
    GeneratorSource& silence_frames(int frames) { return tone_frames(0, frames, 0); }
    // Adds white noise of the given RMS (1.0 = full scale) over what is there.
    GeneratorSource& with_noise(double rms, unsigned seed = 1) {
        std::mt19937 gen(seed);
        std::normal_distribution<double> dist(0.0, rms);
        for (auto& s : samples_) s += dist(gen);
        return *this;
    }
    // record() throws on this frame (counted from 0).
    GeneratorSource& fail_on(int frame) {
        failures_.insert(frame);
        return *this;
    }

    int total_frames() const { return static_cast<int>((samples_.size() + chunk_ - 1) / chunk_); }
    int frames_served() const { return served_; }
    bool exhausted() const { return served_ >= total_frames(); }

    input::Frame record(double, const std::string&) override {
        int index = served_++;
        if (clock_) clock_->sleep(static_cast<double>(chunk_) / static_cast<double>(rate_));
        if (failures_.count(index)) throw std::runtime_error("simulated read failure");
        input::Frame frame(static_cast<std::size_t>(chunk_), 0);
        std::size_t start = static_cast<std::size_t>(index) * chunk_;
        for (std::size_t i = 0; i < frame.size() && start + i < samples_.size(); ++i) {
            double v = std::clamp(samples_[start + i] * 32767.0, -32768.0, 32767.0);
            frame[i] = static_cast<int16_t>(std::lround(v));
        }
        return frame;
    }

    bool restart() override {
        ++restarts;
        return restart_succeeds;
    }
    bool is_sound_card() const override { return sound_card; }

    bool sound_card = false;
    bool restart_succeeds = true;
    int restarts = 0;

private:
    GeneratorSource& samples_of(double freq, long long count, double amplitude) {
        for (long long i = 0; i < count; ++i) {
            phase_ += 2.0 * std::numbers::pi * freq / static_cast<double>(rate_);
            samples_.push_back(amplitude * std::sin(phase_));
        }
        return *this;
    }

    long long rate_;
    int chunk_;
    app::Clock* clock_;
    std::vector<double> samples_;
    double phase_ = 0;
    std::set<int> failures_;
    int served_ = 0;
};

}  // namespace hk::test
