/*
 * Tests the frequency detection path from a single frame to a reported tone set: the band and peak
 * estimate, the match of buffered readings against a tone pattern, and a DetectionLoop run pass by
 * pass over generated audio on a fake clock. Rig wires a Runtime, DetectionState, GeneratorSource
 * and DetectionHooks together. It runs reporter work inline and records each detection with its
 * pass number, so cases can assert on which pass a set was found. Other tests build the loop
 * directly to check pacing, periodic housekeeping, hook handoffs, failed reads and the start and
 * shutdown order.
 */
#include "detect/detection_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "app/tones.h"
#include "fakes/fake_clock.h"
#include "fakes/generator_source.h"
#include "fakes/log_capture.h"
#include "fakes/recording_emitter.h"
#include "util/ini_file.h"

namespace hk::detect {
namespace {

using test::GeneratorSource;

// The expected indices fit floor(300 / w) and floor(3500 / w) with bin width w = (rate / 2) / (n /
// 2 + 1). At 11025 Hz and 2048 samples w ≈ 5.378 Hz, giving 55 and 650; at 4000 Hz and 1024
// samples the upper figure, 897, is held at the last bin, 512.
TEST(FrequencyEstimate, BandIndices) {
    const std::tuple<long long, int, int, int> cases[] = {
        {11025, 2048, 55, 650}, {8000, 2048, 76, 896}, {48000, 8192, 51, 597}, {8000, 1024, 38, 448}};
    for (auto [rate, n, low, high] : cases) {
        FftBand band = fft_band_indices(rate, n);
        EXPECT_EQ(band.low, low) << rate << "/" << n;
        EXPECT_EQ(band.high, high) << rate << "/" << n;
    }
    // The high index never passes the last bin.
    EXPECT_EQ(fft_band_indices(4000, 1024).high, 512);
}

std::vector<float> sine(double freq, long long rate, int n, double amplitude = 16000) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) {
        v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate));
    }
    return v;
}

TEST(FrequencyEstimate, PeakBinWithinBandAndOffset) {
    FrequencyEstimator est;
    for (long long rate : {8000LL, 11025LL, 48000LL}) {
        const int n = app::get_optimal_chunk_size(rate);
        const FftBand band = fft_band_indices(rate, n);
        // L, the bin count of a real transform of n samples; the estimate is reported as a bin
        // index k times (rate / 2) / L.
        const double bins = n / 2 + 1;
        for (double f : {350.0, 1000.0, 1479.0, 3400.0}) {
            auto frame = sine(f, rate, n);
            // Worked allowance: with k near f * n / rate, the reported value is about f * n / (n +
            // 2), short of f by about 2f / n, and bin rounding adds up to rate / n. At rate 11025,
            // n = 2048 and f = 1000 that is (11025 + 2000) / 2048 ≈ 6.4 Hz.
            double got = est.estimate(frame, rate, 0.0, band);
            // k / L of half the rate: within a bin of the tone, and on the bin grid.
            double k = got / (rate / 2.0) * bins;
            EXPECT_NEAR(k, std::round(k), 1e-6);
            // Off by at most a bin, plus the L = N / 2 + 1 scaling.
            EXPECT_NEAR(got, f, (rate + 2 * f) / static_cast<double>(n)) << rate << " Hz, tone " << f;
            // A fresh frame is needed because estimate windows its input in place, as the end of
            // this test shows; an offset of 0.01 scales the result by 1.01.
            auto again = sine(f, rate, n);
            EXPECT_NEAR(est.estimate(again, rate, 0.01, band), got * 1.01, 1e-9);
        }
        // Outside the band the strongest in-band bin wins, never the tone.
        auto low = sine(100, rate, n);
        EXPECT_GE(est.estimate(low, rate, 0.0, band), 290.0);
    }
    // The frame is left windowed: symmetric, ends at 0.08.
    std::vector<float> ones(2048, 1.0f);
    // With an all-ones frame the in-place result is the window itself, so its ends and middle can
    // be read directly.
    est.estimate(ones, 11025, 0.0, fft_band_indices(11025, 2048));
    EXPECT_NEAR(ones.front(), 0.08, 1e-6);
    EXPECT_NEAR(ones.back(), 0.08, 1e-6);
    EXPECT_NEAR(ones[1023], ones[1024], 1e-6);
}

// Bin 1 lies 5512.5 / 1025 ≈ 5.378 Hz up. The same value is expected for a silent frame and for a
// tone whose result the -1.0 offset takes to zero, so the fallback follows a zero result whatever
// caused it.
TEST(FrequencyEstimate, ZeroResultFallsBackToSecondWeakestBin) {
    FrequencyEstimator est;
    const FftBand band = fft_band_indices(11025, 2048);
    const double second_bin = 5512.5 * 1 / 1025;  // bin 1: the zeroed bins tie, lowest index first
    std::vector<float> silent(2048, 0.0f);
    EXPECT_NEAR(est.estimate(silent, 11025, 0.0, band), second_bin, 1e-9);
    auto tone = sine(1000, 11025, 2048);
    EXPECT_NEAR(est.estimate(tone, 11025, -1.0, band), second_bin, 1e-9);  // offset not applied
    // Odd lengths take the complex transform.
    auto odd = sine(1000, 11025, 2047);
    EXPECT_NEAR(est.estimate(odd, 11025, 0.0, fft_band_indices(11025, 2047)), 1000, 6);
}

// Each case fills the slots with 500 and sets only the newest, so the pattern {500, entry} must
// line its last entry up with the newest slot. At tolerance 0.02, a 1000 Hz entry accepts 981 and
// 1019 but refuses 979 and 1021. An entry of 0.001 accepts the below-threshold sentinel and 150
// but refuses 99 and 0.
TEST(Matching, SlotAgainstPatternEntry) {
    constexpr double kSentinel = DetectionBuffer::kBelowThreshold;
    struct Case {
        double slot, entry, tolerance;
        bool agrees;
    };
    const Case cases[] = {
        {1019, 1000, 0.02, true},     {1021, 1000, 0.02, false},   {981, 1000, 0.02, true},
        {979, 1000, 0.02, false},     {kSentinel, 1000, 0.1, false}, {0, 1000, 0.1, false},
        {kSentinel, 0.001, 0.02, true}, {150, 0.001, 0.02, true},  {99, 0.001, 0.02, false},
        {0, 0.001, 0.02, false},
    };
    for (const auto& c : cases) {
        DetectionBuffer::Slots slots;
        slots.fill(500);
        slots.back() = c.slot;
        EXPECT_EQ(DetectionLoop::pattern_matches(slots, {500, c.entry}, c.tolerance), c.agrees)
            << c.slot << " vs " << c.entry;
    }
    DetectionBuffer::Slots slots;
    slots.fill(500);
    // An empty pattern never matches, while a 60-entry pattern of 500 matches a buffer of 50 slots
    // all at 500.
    EXPECT_FALSE(DetectionLoop::pattern_matches(slots, {}, 0.02));
    EXPECT_TRUE(DetectionLoop::pattern_matches(slots, std::vector<double>(60, 500), 0.02));
}

// A loop over generated audio with the fake clock; every detection is noted
// with the pass (counted from 1) on which it was made.
struct Rig {
    // rt comes after clock and pool and before state and source in declaration order, so each
    // initializer gets built arguments; the bands are computed for the source's own 2048-sample
    // frames at 11025 Hz.
    Rig() : rt(clock, pool), state(rt), source(11025, 2048, &clock) {
        rt.emitter = &emitter;
        rt.settings.update([](app::Settings& s) { s.audio_threshold = 300; });
        state.compute_fft_bands(11025, 2048);
        // Reporter work runs on the calling thread, so a detection and its handling finish inside
        // the pass that made them and the pass numbers in found are exact.
        state.reporter.run_detached = [](DetectionReporter::Work work) { work(); };
        state.reporter.observer = [this](std::string_view m) { found.emplace_back(pass, std::string(m)); };
    }

    // Parses INI text into one tone record per section at 11025 Hz and installs them with
    // replace_keeping_active.
    void tone_sets(const std::string& text) {
        auto ini = util::IniFile::parse(text);
        std::vector<app::ToneRecord> records;
        for (const auto& s : ini.sections()) records.push_back(app::build_tone_record(ini, s, 11025));
        rt.tone_table.replace_keeping_active(std::move(records));
    }

    // The alert handling's first effect: the tone set rests.
    void deactivate_on_detection() {
        state.reporter.handle_tone_detection = [this](app::ToneRecord r) {
            handled.push_back(r.description);
            rt.tone_table.set_active(r.description, false);
        };
    }

    DetectionLoop& loop() {
        // Made on first use, so hooks and settings a test sets beforehand are in place when the
        // loop is built.
        if (!loop_) loop_ = std::make_unique<DetectionLoop>(rt, state, source, hooks);
        return *loop_;
    }

    // Passes until the script is played (and `extra` more), or a shutdown.
    void run(int extra = 0) {
        loop().begin();
        // Because of the ||, extra is counted down only once the script is exhausted, so run(2)
        // adds exactly two passes after the last scripted frame.
        while (!source.exhausted() || extra-- > 0) {
            // The counter goes up before the pass, so a report made during the first pass is noted
            // as pass 1.
            ++pass;
            loop().run_pass();
            if (rt.shutdown_requested) break;
        }
    }

    using Found = std::vector<std::pair<int, std::string>>;

    test::FakeClock clock;
    app::TaskPool pool{1};
    app::Runtime rt;
    test::RecordingEmitter emitter;
    DetectionState state;
    GeneratorSource source;
    DetectionHooks hooks;
    test::LogCapture log;
    int pass = 0;
    Found found;
    std::vector<std::string> handled;

private:
    std::unique_ptr<DetectionLoop> loop_;
};

// A frame lasts 2048 / 11025 ≈ 0.186 s, so the one-second A tone spans about five frames and the
// three-second B tone about sixteen.
constexpr const char* kStation =
    "[Tone1]\ndescription = Station 1\natone = 1000\nbtone = 1479\natonelength = 1\nbtonelength = 3\n";
constexpr const char* kStationWithGap =
    "[Tone1]\ndescription = Gap 1\natone = 1000\nbtone = 1479\natonelength = 1\ngaplength = 0.5\n"
    "btonelength = 3\n";

TEST(DetectionLoop, TwoTonePagesFoundOnTheirPass) {
    struct Case {
        std::string name;
        const char* tones;
        std::function<void(GeneratorSource&)> audio;
        Rig::Found expected;
    };
    // In the off case, 1523 Hz is about 3% above the 1479 Hz B tone.
    const Case cases[] = {
        {"clean", kStation,
         [](GeneratorSource& s) { s.silence_frames(3).tone_frames(1000, 5).tone_frames(1479, 18); },
         {{24, "Station 1 Tone Set Found"}}},
        {"noisy", kStation,
         [](GeneratorSource& s) {
             s.silence_frames(3).tone_frames(1000, 5).tone_frames(1479, 18).with_noise(0.1);
         },
         {{24, "Station 1 Tone Set Found"}}},
        {"not aligned to frames", kStation,
         [](GeneratorSource& s) { s.silence(0.7).tone(1000, 1.1).tone(1479, 3.2).silence(1); },
         {{26, "Station 1 Tone Set Found"}}},
        {"below-threshold frame inside B", kStation,
         [](GeneratorSource& s) {
             // A single silent frame splits B into two runs of eight frames, and no set is found.
             s.tone_frames(1000, 5).tone_frames(1479, 8).silence_frames(1).tone_frames(1479, 8);
         },
         {}},
        {"B 3% off", kStation, [](GeneratorSource& s) { s.tone_frames(1000, 5).tone_frames(1523, 18); },
         {}},
        {"silent gap", kStationWithGap,
         [](GeneratorSource& s) { s.tone_frames(1000, 5).silence_frames(3).tone_frames(1479, 17); },
         {{24, "Gap 1 Tone Set Found"}}},
        {"other audio in the gap", kStationWithGap,
         [](GeneratorSource& s) { s.tone_frames(1000, 5).tone_frames(2500, 3).tone_frames(1479, 17); },
         {{24, "Gap 1 Tone Set Found"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.tone_sets(c.tones);
        c.audio(rig.source);
        // The clean case reports on pass 24: three silent frames, five A frames, then the
        // sixteenth B frame. The gap cases reach pass 24 with three gap frames in place of the
        // silence, and the two extra passes add no second report.
        rig.run(2);
        EXPECT_EQ(rig.found, c.expected);
        EXPECT_EQ(rig.log.count("Tone Set Found"), static_cast<int>(c.expected.size()));
    }
}

// The six-second tone first matches after 32 frames, about 32 × 0.186 ≈ 5.9 s of audio.
TEST(DetectionLoop, ActiveDecidesWhetherASetCanBeFound) {
    // A long tone matches on every pass while it lasts; the handling's
    // deactivation makes that one detection.
    const char* long_tone = "[Longtone1]\ndescription = Siren\nlongtone = 1500\nlongtonelength = 6\n";
    {
        Rig rig;
        rig.tone_sets(long_tone);
        rig.source.tone_frames(1500, 40);
        rig.run();
        EXPECT_EQ(rig.found.size(), 9u);  // passes 32 to 40
        EXPECT_EQ(rig.found.front().first, 32);
    }
    {
        Rig rig;
        rig.tone_sets(long_tone);
        rig.deactivate_on_detection();
        rig.source.tone_frames(1500, 40);
        rig.run();
        // With the handler deactivating the set, only the first match is reported and handled.
        EXPECT_EQ(rig.found, (Rig::Found{{32, "Siren Tone Set Found"}}));
        EXPECT_EQ(rig.handled, std::vector<std::string>{"Siren"});
    }
    {
        // Inactive sets and entries without a type are never matched.
        Rig rig;
        rig.tone_sets(long_tone);
        rig.rt.tone_table.set_active("Siren", false);
        app::ToneRecord provisional;
        provisional.description = "Provisional";
        // Five 1500 Hz entries that fit the audio, so only the missing type keeps this record from
        // matching.
        provisional.toneArray = std::vector<double>(5, 1500);
        rig.rt.tone_table.put(provisional);
        rig.source.tone_frames(1500, 40);
        rig.run();
        EXPECT_TRUE(rig.found.empty());
    }
}

// Both sets match on pass 21, after five A frames and the sixteenth B frame. Deactivating Station
// 1 in its handler does not stop Station 2, which is reported and handled on the same pass.
TEST(DetectionLoop, IdenticalSetsAreBothFoundAndHandled) {
    Rig rig;
    rig.tone_sets(std::string(kStation) +
                  "[Tone2]\ndescription = Station 2\natone = 1000\nbtone = 1479\natonelength = 1\n"
                  "btonelength = 3\n");
    rig.deactivate_on_detection();
    rig.source.tone_frames(1000, 5).tone_frames(1479, 16);
    rig.run();
    EXPECT_EQ(rig.found,
              (Rig::Found{{21, "Station 1 Tone Set Found"}, {21, "Station 2 Tone Set Found"}}));
    EXPECT_EQ(rig.handled, (std::vector<std::string>{"Station 1", "Station 2"}));
}

// Nine frames move through the 50-slot buffer. The first 41 slots keep their initial 0, followed
// by five sentinels for the level-300 frames and the tone reading at slot 46. The last three
// sentinels belong to the -300 frames, whose level counts as 300.
TEST(DetectionLoop, ThresholdBufferAndLiveValues) {
    Rig rig;
    // Level 300 against threshold 300 is below; 301 is above.
    rig.source.constant_frames(300, 5).tone_frames(1000, 1, 0.5).constant_frames(-300, 3);
    rig.run();
    auto slots = rig.state.detection_buffer.snapshot();
    const double s = DetectionBuffer::kBelowThreshold;
    EXPECT_EQ(std::vector<double>(slots.end() - 9, slots.end()),
              (std::vector<double>{s, s, s, s, s, slots[46], s, s, s}));
    EXPECT_NEAR(slots[46], 1000, 6);
    EXPECT_EQ(std::vector<double>(slots.begin(), slots.end() - 9), std::vector<double>(41, 0.0));
    EXPECT_EQ(rig.log.count("Audio below threshold: level=300, threshold=300 - adding -99999 to buffer"), 6);
    // After the last below-threshold frame, freq reads 0 and max_audio_level is 300 although the
    // tone frame reached 16383, so it follows the latest frame.
    EXPECT_EQ(rig.state.freq, 0.0);
    EXPECT_EQ(rig.state.max_audio_level, 300);

    // One emission per 0.2 s at most: each pass here takes a frame and the pause.
    auto data = rig.emitter.of("audio_data");
    // Each pass spends about 0.24 s, so every pass emits. The sixth frame reports 1000.3, which is
    // bin 186 at 5512.5 / 1025 Hz per bin, about 1000.32.
    EXPECT_EQ(data.size(), 9u);
    EXPECT_EQ(data[0], R"({"frequency": 0, "audio_level": 300})");
    EXPECT_EQ(data[5], R"({"frequency": 1000.3, "audio_level": 16383})");
}

TEST(DetectionLoop, AutomaticThresholdDecides) {
    Rig rig;
    rig.rt.settings.update([](app::Settings& s) { s.auto_threshold_enabled = true; });
    // The logged threshold of 30 rather than the configured 300 shows the automatic threshold is
    // in force.
    rig.state.levels.set_noise_floor(20);
    // Level 10 (22.1 on the scale) is below T = 30, level 1000 (66.4) above.
    rig.source.constant_frames(10, 1).tone_frames(1000, 1, 1000.0 / 32767);
    rig.run();
    EXPECT_TRUE(rig.log.contains("Audio below threshold: level=10, threshold=30"));
    EXPECT_NEAR(rig.state.detection_buffer.newest(), 1000, 6);
}

// Keeps the loop waiting for its audio, as a network stream does between frames.
struct WaitingSource : input::FrameSource {
    double wait = 0;  // real seconds
    // Sleeps for wait seconds, then returns a silent 2048-sample frame; the arguments are not
    // used.
    input::Frame record(double, const std::string&) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        return input::Frame(2048, 0);
    }
};

// Traced row by row, each pass's pause depends on the read of the pass before. The first two
// passes follow instant reads and pause. The third and fourth follow reads that waited kPause +
// 0.01 s and skip the pause, and the fifth follows an instant read again.
TEST(DetectionLoop, PausesOnlyWhenTheSourceDidNotMakeItWait) {
    test::FakeClock clock;
    app::TaskPool pool{1};
    app::Runtime rt{clock, pool};
    test::RecordingEmitter emitter;
    rt.emitter = &emitter;
    DetectionState state(rt);
    WaitingSource source;
    DetectionLoop loop(rt, state, source, {});
    loop.begin();
    // The fake clock moves only by the pause.
    auto pause_of_pass = [&](double wait) {
        source.wait = wait;
        const double before = clock.now();
        loop.run_pass();
        return clock.now() - before;
    };
    const double waited = DetectionLoop::kPause + 0.01;
    const std::pair<double, double> passes[] = {
        {0, DetectionLoop::kPause},       // nothing paces the loop
        {waited, DetectionLoop::kPause},  // the read before this pass's was at once
        {waited, 0},                      // the last frame made it wait: no pause
        {0, 0},
        {0, DetectionLoop::kPause},  // back to reads at once: the pause returns
    };
    for (const auto& [wait, pause] : passes) EXPECT_NEAR(pause_of_pass(wait), pause, 1e-4) << wait;
}

// With update_interval 14, the tone refresh comes due at 840 s: 839 s is not enough, one more
// second is, and that pass also sweeps old files. Stale alerts and expired detections run once on
// the 839 s pass, although more than two 300 s periods passed.
TEST(DetectionLoop, PeriodicWork) {
    Rig rig;
    int refreshes = 0, sweeps = 0, stale = 0, expired = 0, heartbeats = 0;
    rig.hooks.refresh_tones = [&] { ++refreshes; };
    rig.hooks.delete_old_files = [&] { ++sweeps; };
    rig.hooks.clear_stale_alerts = [&] { ++stale; };
    rig.hooks.clear_expired_unknown_detections = [&] { ++expired; };
    rig.hooks.write_heartbeat = [&](double) { ++heartbeats; };
    rig.rt.settings.update([](app::Settings& s) { s.update_interval = 14; });
    // begin writes the first heartbeat before any pass runs.
    rig.loop().begin();
    EXPECT_EQ(heartbeats, 1);
    auto pass_after = [&](double seconds) {
        rig.clock.advance(seconds);
        rig.loop().run_pass();
    };
    pass_after(839);
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(stale, 1);  // 300 s passed
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(heartbeats, 2);
    pass_after(1);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(sweeps, 1);

    // update_interval 0 is held at one minute; without unknown-tone detection
    // the housekeeping leaves its keys alone.
    rig.rt.settings.update([](app::Settings& s) {
        s.update_interval = 0;
        s.unknown_tone_detection_enabled = 0;
    });
    // The last refresh was at 840 s, so nothing happens 30 s later, and the one-minute floor is
    // passed 61 s later.
    pass_after(0);
    pass_after(30);
    EXPECT_EQ(refreshes, 1);
    pass_after(31);
    EXPECT_EQ(refreshes, 2);
    // The stale sweep runs again 362 s after its previous run, but expired detections stay at 1
    // with unknown-tone detection off.
    pass_after(300);
    EXPECT_EQ(stale, 2);
    EXPECT_EQ(expired, 1);
    EXPECT_TRUE(rig.log.contains("Heartbeat logged - got audio data"));
}

// The five-tone decoder gets the samples as read (its pieces run on from one
// frame to the next, so a window over each frame would cut them up).
TEST(DetectionLoop, DetectorHooksGetTheFrameAsRead) {
    // Three frames at levels 1000, 200 and 1000 against threshold 300. The five-tone hook sees all
    // three, the middle one with level 200, while the unknown-tone handoff sees two.
    Rig rig;
    std::vector<std::pair<std::vector<float>, int>> five;
    std::vector<long long> rates;
    std::vector<std::pair<double, double>> unknown;  // newest slot, frame time
    bool groups = true;
    rig.hooks.has_fivetone_groups = [&] { return groups; };
    rig.hooks.process_fivetone_audio_from_data = [&](std::span<const float> frame, int level,
                                                     long long rate) {
        five.emplace_back(std::vector<float>(frame.begin(), frame.end()), level);
        rates.push_back(rate);
    };
    rig.hooks.unknown_tone_handoff = [&](const DetectionBuffer::Slots& b, double t) {
        unknown.emplace_back(b.back(), t);
    };
    rig.source.constant_frames(1000, 1).constant_frames(200, 1).constant_frames(1000, 1);
    rig.run();
    ASSERT_EQ(five.size(), 3u);
    EXPECT_EQ(five[0].first.front(), 1000);  // not windowed above the threshold
    EXPECT_EQ(five[0].first[1024], 1000);
    EXPECT_EQ(five[1].first.front(), 200);
    EXPECT_EQ(five[1].second, 200);
    EXPECT_EQ(rates, (std::vector<long long>{11025, 11025, 11025}));
    ASSERT_EQ(unknown.size(), 2u);  // only above the threshold
    // The first handoff's time is one frame's duration, 2048 / 11025 ≈ 0.186 s. The reading it saw
    // as newest has since moved to slot 47, two frames back from the end.
    EXPECT_NEAR(unknown[0].second, 2048.0 / 11025, 1e-12);
    EXPECT_EQ(unknown[0].first, rig.state.detection_buffer.snapshot()[47]);

    // No five-tone sets, or unknown tones switched off: not called.
    groups = false;
    rig.rt.settings.update([](app::Settings& s) { s.unknown_tone_detection_enabled = 0; });
    rig.source.constant_frames(1000, 1);
    rig.run();
    // A fourth frame at level 1000 leaves both counts as they were.
    EXPECT_EQ(five.size(), 3u);
    EXPECT_EQ(unknown.size(), 2u);
}

// Frames 0 and 2 of four 1000 Hz frames fail. On a sound card each failure costs one restart, two
// in all. When the restart fails, the loop requests shutdown during the first pass, before any
// five-tone call.
TEST(DetectionLoop, FailedFramesAndRecovery) {
    struct Case {
        std::string name;
        bool sound_card, restart_ok;
        bool shuts_down;
        int restarts;
    };
    const Case cases[] = {
        {"network or file input", false, true, false, 0},
        {"sound card reopened", true, true, false, 2},
        {"sound card lost", true, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        int five = 0;
        rig.hooks.has_fivetone_groups = [] { return true; };
        rig.hooks.process_fivetone_audio_from_data = [&](std::span<const float>, int, long long) {
            ++five;
        };
        rig.source.sound_card = c.sound_card;
        rig.source.restart_succeeds = c.restart_ok;
        rig.source.tone_frames(1000, 4).fail_on(0).fail_on(2);
        rig.run();
        EXPECT_TRUE(rig.log.contains("Error recording audio, will retry: simulated read failure"));
        EXPECT_EQ(rig.source.restarts, c.restarts);
        EXPECT_EQ(rig.rt.shutdown_requested.load(), c.shuts_down);
        if (c.shuts_down) {
            EXPECT_TRUE(rig.log.contains("Failed to restart audio stream: "));
            EXPECT_TRUE(rig.log.contains("Audio stream restart failed - shutting down"));
            EXPECT_EQ(rig.pass, 1);
            EXPECT_EQ(five, 0);
        } else {
            // The failed frame counts as silence; before any frame there is
            // nothing for the five-tone decoder, later the last good frame.
            auto slots = rig.state.detection_buffer.snapshot();
            EXPECT_EQ(slots[46], DetectionBuffer::kBelowThreshold);
            EXPECT_NEAR(slots[47], 1000, 6);
            EXPECT_EQ(slots[48], DetectionBuffer::kBelowThreshold);
            // Four frames, less the first failed one with no earlier frame to pass on, give three
            // calls.
            EXPECT_EQ(five, 3);
            EXPECT_EQ(rig.log.contains("Audio stream restarted successfully"), c.sound_card);
        }
    }
}

// start runs the whole lifecycle. Failed network and web starts are logged and passed over, and
// UDP is switched off in settings. Once shutdown is flagged, the stop hooks run in a fixed order,
// even though stopping the network source throws.
TEST(DetectionLoop, StartAndShutdownInOrder) {
    Rig rig;
    std::vector<std::string> calls;
    // Each closure copies name, so it stays valid after note returns.
    auto note = [&](std::string name) { return [&calls, name] { calls.push_back(name); }; };
    rig.rt.settings.update([](app::Settings& s) { s.udp_audio_enabled = 1; });
    rig.hooks.start_network_source = [&] {
        calls.push_back("network");
        throw std::runtime_error("port busy");
    };
    rig.hooks.start_web_server = [&] {
        calls.push_back("web");
        throw std::runtime_error("no web");
    };
    rig.hooks.start_hotplug_listener = note("hotplug");
    rig.hooks.stop_hotplug_listener = note("stop hotplug");
    rig.hooks.stop_network_source = [&] {
        calls.push_back("stop network");
        throw std::runtime_error("ignored");
    };
    rig.hooks.close_capture_stream = note("close stream");
    rig.hooks.stop_tray = note("stop tray");
    rig.hooks.end_process = note("end");
    rig.hooks.before_pass = [&] {
        if (rig.clock.now() > 1'700'000'010.0) rig.rt.shutdown_requested = true;
    };
    rig.loop().start();
    EXPECT_EQ(calls, (std::vector<std::string>{"network", "web", "hotplug", "stop hotplug", "stop network",
                                               "close stream", "stop tray", "end"}));
    EXPECT_TRUE(rig.log.contains("Failed to start UDP Audio Source: port busy"));
    EXPECT_EQ(rig.rt.settings.get()->udp_audio_enabled, 0);
    EXPECT_TRUE(rig.log.contains("Shutting down gracefully..."));
    // About 0.24 s per pass: 10 s of scenario.
    EXPECT_NEAR(rig.source.frames_served(), 10 / (0.05 + 2048.0 / 11025), 2);
}

}  // namespace
}  // namespace hk::detect
