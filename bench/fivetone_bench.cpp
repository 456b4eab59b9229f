// Cost of the five-tone step per detection-loop frame (2048 samples at
// 11025 Hz: 9 or 10 pieces of 220, run on from frame to frame) next to the
// loop's own frame FFT, and of the unknown-tone hand-off.

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/log.h"
#include "app/settings.h"
#include "detect/five_tone.h"
#include "detect/frequency_estimator.h"
#include "detect/unknown_tones.h"

namespace {

constexpr long long kRate = 11025;
constexpr int kChunk = 2048;

std::vector<float> call_frame() {
    // Tones of a call with a little noise, as read (the loop windows its own copy).
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    std::vector<float> frame(kChunk);
    for (int i = 0; i < kChunk; ++i) {
        const double hz = i < 770 ? 1060 : (i < 1540 ? 1530 : 2600);
        frame[i] = static_cast<float>(8000 * std::sin(2.0 * std::numbers::pi * hz * i / kRate) +
                                      noise(rng));
    }
    return frame;
}

void quiet_log() { hk::app::Logging::instance().program().set_level(hk::app::LogLevel::Critical); }

// The decoder (ZVEI1) fed the frames in turn.
void decode_frames(benchmark::State& state, const std::vector<std::vector<float>>& frames,
                   double level) {
    quiet_log();
    hk::app::SettingsStore settings;
    settings.update([](hk::app::Settings& s) {
        s.tone_format = "ZVEI1";
        s.audio_threshold = 300;
    });
    hk::detect::FiveToneDecoder decoder(settings, kRate, {}, 0.0);
    double now = 0.0;
    std::size_t f = 0;
    for (auto _ : state) {
        decoder.process_fivetone_audio_from_data(frames[f], level, now += 0.186);
        f = (f + 1) % frames.size();
        benchmark::DoNotOptimize(decoder.fivetone_buffer());
    }
}

void BM_FiveToneFrame(benchmark::State& state) { decode_frames(state, {call_frame()}, 8000); }
BENCHMARK(BM_FiveToneFrame);

// Hiss above the squelch with a weak call in it (0 dB): the pieces too weak
// alone are measured again over the pieces around them. 16 frames: a call of
// 70 ms tones, then hiss alone.
void BM_FiveToneNoisyFrame(benchmark::State& state) {
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f, 4000.0f);
    std::vector<std::vector<float>> frames(16, std::vector<float>(kChunk));
    const double tones[] = {1060, 1160, 1270, 1400, 1530};
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (int i = 0; i < kChunk; ++i) {
            const double t = static_cast<double>(f * kChunk + i) / kRate;
            const int digit = static_cast<int>(t / 0.07);
            const double tone =
                digit < 5 ? 5650 * std::sin(2.0 * std::numbers::pi * tones[digit] * t) : 0.0;
            frames[f][i] = static_cast<float>(tone + noise(rng));
        }
    }
    decode_frames(state, frames, 16000);
}
BENCHMARK(BM_FiveToneNoisyFrame);

// A weak tone summed over the stretch where it stands out most: the longest
// stretch a run can hand over (seven pieces), a 40 ms tone at 0 dB in it.
void BM_FiveToneRunStretch(benchmark::State& state) {
    const int piece = hk::detect::fivetone_piece_length(kRate);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 4000.0f);
    std::vector<float> stretch(static_cast<std::size_t>(7 * piece));
    for (std::size_t i = 0; i < stretch.size(); ++i) {
        const bool on = i >= 500 && i < 500 + 441;
        stretch[i] = static_cast<float>(
            (on ? 5650 * std::sin(2.0 * std::numbers::pi * 1400 * static_cast<double>(i) / kRate)
                : 0.0) +
            noise(rng));
    }
    hk::detect::FiveToneRunMeter meter;
    for (auto _ : state) {
        benchmark::DoNotOptimize(meter.strength(stretch, 1400, kRate, piece, piece + piece / 2));
    }
}
BENCHMARK(BM_FiveToneRunStretch);

void BM_LoopFrameEstimate(benchmark::State& state) {
    quiet_log();
    hk::detect::FrequencyEstimator estimator;
    const auto band = hk::detect::fft_band_indices(kRate, kChunk);
    const auto source = call_frame();
    std::vector<float> frame;
    for (auto _ : state) {
        frame = source;
        benchmark::DoNotOptimize(estimator.estimate(frame, kRate, 0.0, band));
    }
}
BENCHMARK(BM_LoopFrameEstimate);

void BM_UnknownToneHandoff(benchmark::State& state) {
    quiet_log();
    hk::app::Settings s;
    hk::detect::UnknownToneDetector detector([](const auto&) {});
    std::vector<double> buffer(50);
    for (int i = 0; i < 50; ++i) buffer[i] = i < 40 ? 1000.0 + i : -99999.0;
    for (auto _ : state) benchmark::DoNotOptimize(detector.process(buffer, s, kChunk / double(kRate), 0.0));
}
BENCHMARK(BM_UnknownToneHandoff);

}  // namespace

BENCHMARK_MAIN();
