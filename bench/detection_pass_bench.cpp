// One detection pass: frame, level, threshold, FFT, buffer and matching
// against 50 active tone sets, and with every step wired as the program does
// (five-tone sets and unknown-tone detection too). The fake clock makes the
// pass's pause free, so the figures are the loop's own work.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>

#include "app/log.h"
#include "app/tones.h"
#include "detect/detection_loop.h"
#include "detect/five_tone.h"
#include "detect/unknown_tones.h"
#include "fakes/fake_clock.h"
#include "util/ini_file.h"

namespace {

using namespace hk;

// The same frame on every call: a tone with a little noise.
class SteadySource : public input::FrameSource {
  public:
    explicit SteadySource(double amplitude) : frame_(2048) {
        std::mt19937 gen(1);
        std::normal_distribution<double> noise(0, 200);
        for (std::size_t i = 0; i < frame_.size(); ++i) {
            double v = amplitude * std::sin(2 * std::numbers::pi * 1234.5 * i / 11025) + noise(gen);
            frame_[i] = static_cast<int16_t>(std::clamp(v * (amplitude > 0), -32768.0, 32767.0));
        }
    }
    input::Frame record(double, const std::string&) override { return frame_; }

  private:
    input::Frame frame_;
};

struct NullSink : app::LogSink {
    void write(std::string_view) override {}
};

// 50 two-tone sets, and with `five` five-tone sets (ZVEI1) besides.
std::vector<app::ToneRecord> tone_sets(int five = 0) {
    std::string text;
    for (int i = 0; i < 50; ++i) {
        double a = 400 + 40 * i, b = 3000 - 45 * i;
        text += fmt::format(
            "[Tone{}]\ndescription = Station {}\natone = {}\nbtone = {}\natonelength = 1\n"
            "btonelength = 3\n",
            i, i, a, b);
    }
    for (int i = 0; i < five; ++i)
        text += fmt::format("[FiveTone{}]\ndescription = Five {}\ncode = 1234{}\n", i, i, i);
    auto ini = util::IniFile::parse(text);
    std::vector<app::ToneRecord> records;
    for (const auto& s : ini.sections()) records.push_back(app::build_tone_record(ini, s, 11025));
    return records;
}

std::vector<app::ToneRecord> fifty_sets() {
    return tone_sets();
}

// `all_steps`: five-tone sets and unknown-tone detection on, their steps wired
// into the loop as at start-up.
void run_passes(benchmark::State& state, double amplitude, app::LogLevel level,
                bool all_steps = false) {
    app::program_log().set_sinks({std::make_shared<NullSink>()});
    app::program_log().set_level(level);
    test::FakeClock clock;
    app::TaskPool pool(1);
    app::Runtime rt(clock, pool);
    rt.settings.update([all_steps](app::Settings& s) {
        s.audio_threshold = 300;
        s.audio_sample_rate = 11025;
        s.unknown_tone_detection_enabled = all_steps ? 1 : 0;
        s.tone_format = "ZVEI1";
    });
    rt.tone_table.replace_keeping_active(tone_sets(all_steps ? 5 : 0));
    detect::DetectionState detection(rt);
    detection.compute_fft_bands(11025, 2048);
    detection.reporter.run_detached = [](detect::DetectionReporter::Work) {};  // nothing is alerted
    detect::DetectionHooks hooks;
    detect::UnknownToneDetector unknown(detect::tone_table_walk(rt.tone_table));
    std::unique_ptr<detect::FiveTone> five;
    if (all_steps) {
        unknown.wire(hooks, rt, detection.reporter);
        five = std::make_unique<detect::FiveTone>(rt, detect::tone_table_walk(rt.tone_table),
                                                  [](std::string, app::ToneRecord) {});
        five->wire(hooks);
    }
    SteadySource source(amplitude);
    detect::DetectionLoop loop(rt, detection, source, hooks);
    loop.begin();
    for (auto _ : state) loop.run_pass();
}

// Above the threshold with the per-frame INFO line formatted (the default log level).
void BM_PassAboveThreshold_InfoLog(benchmark::State& s) {
    run_passes(s, 12000, app::LogLevel::Info);
}
// Above the threshold, log at WARNING.
void BM_PassAboveThreshold(benchmark::State& s) {
    run_passes(s, 12000, app::LogLevel::Warning);
}
// Below the threshold: no FFT, no matching.
void BM_PassBelowThreshold(benchmark::State& s) {
    run_passes(s, 0, app::LogLevel::Warning);
}
// Every step as wired at start-up: five-tone sets (so the five-tone step cuts
// each frame into pieces) and unknown-tone detection, per-frame INFO line.
void BM_PassAllSteps_InfoLog(benchmark::State& s) {
    run_passes(s, 12000, app::LogLevel::Info, true);
}
// The same below the threshold: the five-tone step still runs its pieces.
void BM_PassAllStepsBelowThreshold(benchmark::State& s) {
    run_passes(s, 0, app::LogLevel::Warning, true);
}

void BM_FrequencyEstimate(benchmark::State& state) {
    detect::FrequencyEstimator est;
    const auto band = detect::fft_band_indices(11025, 2048);
    std::vector<float> frame(2048), work;
    for (int i = 0; i < 2048; ++i)
        frame[i] = 12000.0f * std::sin(2 * std::numbers::pi * 1234.5 * i / 11025);
    for (auto _ : state) {
        work = frame;
        benchmark::DoNotOptimize(est.estimate(work, 11025, 0.0, band));
    }
}

void BM_Match50Sets(benchmark::State& state) {
    auto records = fifty_sets();
    detect::DetectionBuffer::Slots slots;
    slots.fill(1234.5);
    for (auto _ : state) {
        int found = 0;
        for (const auto& r : records)
            found += detect::DetectionLoop::pattern_matches(slots, r.toneArray, r.toneTolerance);
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_PassAboveThreshold_InfoLog);
BENCHMARK(BM_PassAboveThreshold);
BENCHMARK(BM_PassBelowThreshold);
BENCHMARK(BM_PassAllSteps_InfoLog);
BENCHMARK(BM_PassAllStepsBelowThreshold);
BENCHMARK(BM_FrequencyEstimate);
BENCHMARK(BM_Match50Sets);

}  // namespace

BENCHMARK_MAIN();
