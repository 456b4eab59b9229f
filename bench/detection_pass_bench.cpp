// One detection pass: frame, level, threshold, FFT, buffer and matching
// against 50 active tone sets. The fake clock makes the pass's pause free, so
// the figures are the loop's own work.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "app/log.h"
#include "app/tones.h"
#include "detect/detection_loop.h"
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

std::vector<app::ToneRecord> fifty_sets() {
    std::string text;
    for (int i = 0; i < 50; ++i) {
        double a = 400 + 40 * i, b = 3000 - 45 * i;
        text += fmt::format("[Tone{}]\ndescription = Station {}\natone = {}\nbtone = {}\natonelength = 1\n"
                            "btonelength = 3\n",
                            i, i, a, b);
    }
    auto ini = util::IniFile::parse(text);
    std::vector<app::ToneRecord> records;
    for (const auto& s : ini.sections()) records.push_back(app::build_tone_record(ini, s, 11025));
    return records;
}

void run_passes(benchmark::State& state, double amplitude, app::LogLevel level) {
    app::program_log().set_sinks({std::make_shared<NullSink>()});
    app::program_log().set_level(level);
    test::FakeClock clock;
    app::TaskPool pool(1);
    app::Runtime rt(clock, pool);
    rt.settings.update([](app::Settings& s) { s.audio_threshold = 300; });
    rt.tone_table.replace_keeping_active(fifty_sets());
    detect::DetectionState detection(rt);
    detection.compute_fft_bands(11025, 2048);
    SteadySource source(amplitude);
    detect::DetectionLoop loop(rt, detection, source, {});
    loop.begin();
    for (auto _ : state) loop.run_pass();
}

// Above the threshold with the per-frame INFO line formatted (the default log level).
void BM_PassAboveThreshold_InfoLog(benchmark::State& s) { run_passes(s, 12000, app::LogLevel::Info); }
// Above the threshold, log at WARNING.
void BM_PassAboveThreshold(benchmark::State& s) { run_passes(s, 12000, app::LogLevel::Warning); }
// Below the threshold: no FFT, no matching.
void BM_PassBelowThreshold(benchmark::State& s) { run_passes(s, 0, app::LogLevel::Warning); }

void BM_FrequencyEstimate(benchmark::State& state) {
    detect::FrequencyEstimator est;
    const auto band = detect::fft_band_indices(11025, 2048);
    std::vector<float> frame(2048), work;
    for (int i = 0; i < 2048; ++i) frame[i] = 12000.0f * std::sin(2 * std::numbers::pi * 1234.5 * i / 11025);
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
        for (const auto& r : records) found += detect::DetectionLoop::pattern_matches(slots, r.toneArray, r.toneTolerance);
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_PassAboveThreshold_InfoLog);
BENCHMARK(BM_PassAboveThreshold);
BENCHMARK(BM_PassBelowThreshold);
BENCHMARK(BM_FrequencyEstimate);
BENCHMARK(BM_Match50Sets);

}  // namespace

BENCHMARK_MAIN();
