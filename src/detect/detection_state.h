#pragma once

// The detection values that other parts read: the detection buffer, the live
// frequency and level, the FFT band, the squelch state and the reporter of
// detections. main owns one and hands it to the loop, the alerts and the web
// routes.

#include <atomic>

#include "app/log.h"
#include "app/runtime.h"
#include "detect/detection_buffer.h"
#include "detect/detection_reporter.h"
#include "detect/frequency_estimator.h"
#include "detect/levels.h"

namespace hk::detect {

struct DetectionState {
    explicit DetectionState(app::Runtime& rt) : levels(rt) {
        reporter.now = [&rt] { return rt.clock.now(); };
        reporter.last_frame_time = [this] { return last_frame_time.load(); };
    }

    DetectionBuffer detection_buffer;
    // Frequency of the last frame in Hz; 0 after a frame below the threshold.
    std::atomic<double> freq{0.0};
    // Largest absolute sample of the last frame (0..32768); 0 after a failed read.
    std::atomic<int> max_audio_level{0};
    // When the last frame was read (the end of its audio); 0 before the first.
    std::atomic<double> last_frame_time{0.0};
    // Band limits for frames of `chunk` samples, fixed at start-up.
    std::atomic<int> fft_low_idx{0};
    std::atomic<int> fft_high_idx{0};

    Levels levels;
    DetectionReporter reporter;

    // Start-up: the band for the fixed frame length, with its log lines.
    void compute_fft_bands(long long sample_rate, int chunk) {
        FftBand band = get_fft_filter_indices(sample_rate, static_cast<std::size_t>(chunk));
        fft_low_idx = band.low;
        fft_high_idx = band.high;
        LOG_DEBUG("FFT filtering pre-calculated: indices {} to {} for {} samples", band.low,
                  band.high, chunk);
    }
};

}  // namespace hk::detect
