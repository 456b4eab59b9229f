#pragma once

// Frames from a recording: a WAV file (any format libsndfile reads) or raw
// signed 16-bit little-endian mono samples. Read frame by frame, so an hour of
// audio costs no more memory than a frame. With a FileClock, time is the
// file's own: each frame moves the clock to the end of that frame, as a
// blocking capture read would.

#include <sndfile.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/clock.h"
#include "input/frame_source.h"

namespace hk::input {

// Virtual time for running a recording faster than real time: moves when
// someone sleeps and when the file source hands out a frame.
class FileClock : public app::Clock {
public:
    explicit FileClock(double start) : start_(start), now_(start) {}
    double now() const override { return now_.load(); }
    void sleep(double seconds) override {
        if (seconds > 0) now_.store(now_.load() + seconds);
    }
    // Moves to start + offset unless time is past it already.
    void reach(double offset) {
        double target = start_ + offset;
        if (target > now_.load()) now_.store(target);
    }
    double start() const { return start_; }

private:
    const double start_;
    std::atomic<double> now_;
};

class WavFileSource : public FrameSource {
public:
    // Throws std::runtime_error when the file cannot be read. `raw_rate` given:
    // the file is raw samples at that rate. `chunk` 0: the frame length for the
    // file's rate.
    explicit WavFileSource(const std::filesystem::path& path,
                           std::optional<long long> raw_rate = std::nullopt, int chunk = 0,
                           FileClock* clock = nullptr);

    long long sample_rate() const { return info_.samplerate; }
    int channels() const { return info_.channels; }
    int chunk() const { return chunk_; }
    double duration_seconds() const;

    // One frame of `chunk` samples; "left"/"right" take one channel of a stereo
    // file, "mono" their mean. Past the end: silence, and on_end is called once.
    Frame record(double seconds, const std::string& channel) override;

    // Seconds from the start of the file to the end of the last frame handed out.
    double position_seconds() const;
    bool at_end() const { return ended_; }

    std::function<void()> on_end;

private:
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file_{nullptr, sf_close};
    SF_INFO info_{};
    int chunk_ = 0;
    FileClock* clock_ = nullptr;
    long long frames_out_ = 0;
    bool ended_ = false;
    std::vector<int16_t> buffer_;
};

}  // namespace hk::input
