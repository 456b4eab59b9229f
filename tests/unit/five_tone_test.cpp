#include "detect/five_tone.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/runtime.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/task_pool.h"
#include "detect/detection_loop.h"
#include "fakes/fake_clock.h"

namespace hk::detect {
namespace {

constexpr double kStart = 1'700'000'000.0;
const long long kRates[] = {8000, 11025, 16000, 22050, 44100, 48000};

std::vector<float> tone(double hz, int samples, long long rate, double amplitude = 8000.0, double phase = 0.3) {
    std::vector<float> out(samples);
    for (int i = 0; i < samples; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(phase + 2.0 * std::numbers::pi * hz * i / rate));
    }
    return out;
}

// A frame with the detection loop's own window.
std::vector<float> hamming(std::vector<float> frame) {
    const double n = static_cast<double>(frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] *= static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (n - 1)));
    }
    return frame;
}

struct Harness {
    explicit Harness(std::string plan = "ZVEI1", long long rate = 11025) {
        settings.update([&](app::Settings& s) {
            s.tone_format = plan;
            s.audio_threshold = 300;
            s.audio_sample_rate = rate;
        });
        decoder = std::make_unique<FiveToneDecoder>(
            settings, rate,
            FiveToneDecoder::Hooks{
                .on_code = [this](const FiveToneDigits&, const std::string& code, double) { codes.push_back(code); },
                .emit = [this](std::string_view event, std::string json) {
                    events.push_back(std::string(event) + " " + json);
                }},
            kStart);
        piece = fivetone_piece_length(rate);
        this->rate = rate;
    }
    void piece_of(double hz, double level = 8000, double now = kStart) {
        auto p = tone(hz, piece, rate);
        decoder->process_fivetone_chunk(p, level, now);
    }
    std::string plan() const { return settings.get()->tone_format; }

    app::SettingsStore settings;
    std::unique_ptr<FiveToneDecoder> decoder;
    std::vector<std::string> codes;
    std::vector<std::string> events;
    int piece = 0;
    long long rate = 0;
};

// A clean tone anywhere in the searched band (and in the shorter last piece of
// a frame) reads within 0.5 %, whatever the sample rate.
TEST(FiveTonePieceMeter, ReadsCleanTonesWithinHalfAPercentAtEveryRate) {
    for (long long rate : kRates) {
        SCOPED_TRACE(rate);
        const int piece = fivetone_piece_length(rate);
        const int chunk = app::get_optimal_chunk_size(rate);
        const double spacing = static_cast<double>(rate) / piece;
        const double top = std::min(139 * spacing, rate / 2.0 - 3 * spacing);
        FiveTonePieceMeter meter;
        double worst = 0.0, worst_hz = 0.0;
        for (double hz = 14 * spacing; hz <= top; hz += 11.3) {
            const auto frame = hamming(tone(hz, chunk, rate));
            for (int start = 0; 2 * (chunk - start) >= piece; start += piece) {
                std::span<const float> p(frame.data() + start, std::min(piece, chunk - start));
                const double err = std::abs(meter.measure(p, piece, rate, 0.0).frequency / hz - 1.0);
                if (err > worst) worst = err, worst_hz = hz;
            }
        }
        EXPECT_LT(worst, 0.005) << "at " << worst_hz << " Hz";
    }
}

TEST(FiveTonePieceMeter, StrengthSeparatesTonesFromNoiseAndOffsetScales) {
    FiveTonePieceMeter meter;
    const int piece = fivetone_piece_length(11025);
    auto clean = tone(1400, piece, 11025);
    EXPECT_GT(meter.measure(clean, piece, 11025, 0.0).strength, 15);
    EXPECT_NEAR(meter.measure(clean, piece, 11025, 0.01).frequency, 1414.0, 1400 * 0.005);

    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    std::vector<float> hiss(piece);
    for (auto& v : hiss) v = noise(rng);
    EXPECT_LE(meter.measure(hiss, piece, 11025, 0.0).strength, 15);

    std::vector<float> silence(piece, 0.0f);
    EXPECT_EQ(meter.measure(silence, piece, 11025, 0.0).strength, 0);
}

// Only one steady tone is a digit: not a siren sweeping through the piece,
// not DTMF's two tones, not a piece across two digits; a tone in noise or at
// the edge of the frame's window still is.
TEST(FiveTonePieceMeter, SingleSteadyToneOnly) {
    struct Case {
        std::string name;
        std::function<float(int i, double t)> sample;  // t in seconds
        bool single;
    };
    std::mt19937 rng(3);
    std::normal_distribution<float> hiss(0.0f, 1800.0f);  // about 10 dB below the tone
    const double pi2 = 2.0 * std::numbers::pi;
    const Case cases[] = {
        {"tone", [&](int, double t) { return 8000 * std::sin(pi2 * 1275 * t); }, true},
        {"tone 1 % off", [&](int, double t) { return 8000 * std::sin(pi2 * 1287.75 * t + 1); },
         true},
        {"tone in noise",
         [&](int, double t) { return 8000 * std::sin(pi2 * 1530 * t) + hiss(rng); }, true},
        // A yelp sweeps 600 to 1500 Hz several times a second: 9 kHz/s at its fastest.
        {"yelp siren",
         [&](int, double t) { return 8000 * std::sin(pi2 * (1000 * t + 4500 * t * t)); }, false},
        {"DTMF 5",
         [&](int, double t) {
             return 4000 * (std::sin(pi2 * 770 * t) + 1.26 * std::sin(pi2 * 1336 * t));
         },
         false},
        {"half digit 1, half digit 3 (CCIR1)",
         [&](int i, double t) { return 8000 * std::sin(pi2 * (i < 110 ? 1124 : 1275) * t); },
         false},
    };
    const long long rate = 11025;
    const int piece = fivetone_piece_length(rate);
    FiveTonePieceMeter meter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> p(piece);
        for (int i = 0; i < piece; ++i) p[i] = c.sample(i, static_cast<double>(i) / rate);
        const auto reading = meter.measure(p, piece, rate, 0.0);
        EXPECT_EQ(reading.single_tone, c.single)
            << reading.frequency << " Hz, strength " << reading.strength;
        if (c.single) {
            EXPECT_GT(reading.strength, 15);
        }
    }
}

// Every digit of every plan, alone in a frame, at every rate and with the
// transmitter 1 % off: only the tones below the searched band (about 700 Hz)
// may be missed, and EIA digit 0 (600 Hz) and the EIA repeat tone (459 Hz) are.
TEST(FiveToneDecoder, EveryDigitOfEveryPlanIsDecodableAtEveryRate) {
    std::set<std::string> missed;
    for (long long rate : kRates) {
        const int chunk = app::get_optimal_chunk_size(rate);
        const double band_floor = 14.0 * rate / fivetone_piece_length(rate);
        for (const auto& plan : fivetone_formats) {
            for (int digit = 0; digit < 16; ++digit) {
                for (double off : {-0.01, 0.0, 0.01}) {
                    Harness h(std::string(plan.name), rate);
                    h.decoder->process_fivetone_audio_from_data(
                        tone(plan.tones[digit] * (1 + off), chunk, rate), 8000, kStart);
                    if (h.decoder->fivetone_buffer().back() == digit) continue;
                    const std::string what =
                        fmt::format("{} {:X} {} Hz at {} Hz {:+}%", plan.name, digit, plan.tones[digit], rate, off * 100);
                    EXPECT_LT(plan.tones[digit], band_floor) << what << " missed at " << rate << " Hz";
                    missed.insert(what);
                }
            }
        }
    }
    // 680 Hz (13.6 bins) lies below the band too and is missed at some rates
    // 1 % low; the EIA tones are missed at every rate and offset.
    for (const char* eia : {"EIA 0 600 Hz", "EIA E 459 Hz"}) {
        EXPECT_EQ(std::count_if(missed.begin(), missed.end(), [&](const auto& m) { return m.starts_with(eia); }), 18)
            << eia;
    }
}

TEST(FiveToneDecoder, RepeatToneExpandsAndCompleteCodeIsChecked) {
    Harness h("ZVEI1");
    for (double hz : {1060, 1160, 1160, 2600, 1270}) h.piece_of(hz);
    EXPECT_TRUE(h.codes.empty()) << "four digits and an X are no code";
    h.piece_of(1400);
    EXPECT_EQ(h.decoder->fivetone_buffer(), (FiveToneDigits{1, 2, 14, 3, 4}));
    EXPECT_EQ(h.codes, std::vector<std::string>{"12234"});

    // A repeat of a repeat takes the raw character before it.
    EXPECT_EQ(fivetone_processed_code("1EE34"), "11E34");
    EXPECT_EQ(fivetone_processed_code("E1234"), "E1234");
    EXPECT_EQ(fivetone_raw_code({999, 1, 10, 15, 0}), "X1AF0");
    EXPECT_EQ(format_fivetone_buffer({1, 2, 14, 3, 999}), "[1, 2, 14, 3, 999]");
}

// A piece across the boundary of two digit tones reads between them: alone
// it pushes nothing; a second strong piece in a row that matches no plan tone
// is a foreign tone and breaks the code, and so does each one after it.
TEST(FiveToneDecoder, OneUnmatchedPieceIsABoundaryTwoInARowBreakTheCode) {
    constexpr double kWeak = 0.0;  // a flat piece: no tone at all
    struct Case {
        std::vector<double> pieces;
        FiveToneDigits buffer;
    };
    const Case cases[] = {
        {{1060, 1215, 1160}, {999, 999, 999, 1, 2}},
        {{1060, 1215, kWeak, 1160}, {999, 999, 999, 1, 2}},
        {{1060, 1215, 1215}, {999, 999, 999, 1, 999}},
        {{1060, 1215, kWeak, 1215}, {999, 999, 999, 1, 999}},
        {{1060, 1215, 1215, 1215, 1160}, {999, 1, 999, 999, 2}},
        {{1060, 1160, 1215, 1270, 1215, 1400, 1215, 1530}, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.pieces));
        Harness h("ZVEI1");
        for (double hz : c.pieces) {
            if (hz == kWeak) {
                std::vector<float> flat(h.piece, 0.0f);
                h.decoder->process_fivetone_chunk(flat, 8000, kStart);  // loud frame, flat piece
            } else {
                h.piece_of(hz);
            }
        }
        EXPECT_EQ(h.decoder->fivetone_buffer(), c.buffer);
        const bool complete = c.buffer == FiveToneDigits{1, 2, 3, 4, 5};
        EXPECT_EQ(h.codes.size(), complete ? 1u : 0u);
        if (complete) {
            EXPECT_EQ(h.codes.front(), "12345");
        }
    }
}

TEST(FiveToneDecoder, UnmatchedPiecesKeepTheBufferAliveFlatPiecesDoNot) {
    Harness h("ZVEI1");
    h.piece_of(1060);
    h.piece_of(1215, 8000, kStart + 0.4);  // strong, between two plan tones
    EXPECT_EQ(h.decoder->fivetone_last_tone_time(), kStart + 0.4);
    std::vector<float> flat(h.piece, 0.0f);
    h.decoder->process_fivetone_chunk(flat, 8000, kStart + 0.8);
    EXPECT_EQ(h.decoder->fivetone_last_tone_time(), kStart + 0.4);

    // Pushed back to all "no digit": the web display is cleared.
    for (int i = 0; i < 5; ++i) h.piece_of(1215);
    EXPECT_EQ(h.decoder->fivetone_buffer(), (FiveToneDigits{999, 999, 999, 999, 999}));
    EXPECT_EQ(h.events, (std::vector<std::string>{R"(tone_sequence {"sequence": ["", "", "", "", ""]})",
                                                  R"(tone_detected {"code": ""})"}));
}

// 0.5 s without a tone empties the digits, whether the squelch closed (a frame
// at the threshold) or hiss keeps it open (a loud piece without a tone); a
// strong piece that matches no plan tone keeps them.
TEST(FiveToneDecoder, DigitsAreClearedHalfASecondAfterTheLastTone) {
    struct Case {
        double after;  // seconds after the last tone
        double level;  // of the frame
        double hz;     // 0: a piece without any tone
        bool cleared;
    };
    const Case cases[] = {
        {0.4, 300, 0, false},  {0.5, 300, 0, false}, {0.6, 300, 0, true},
        {0.4, 8000, 0, false}, {0.6, 8000, 0, true}, {0.6, 8000, 1215, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.after << " s, level " << c.level << ", " << c.hz << " Hz");
        Harness h("ZVEI1");
        h.piece_of(1060, 8000, kStart + 1);
        h.piece_of(1160, 8000, kStart + 1);
        if (c.hz > 0) {
            h.piece_of(c.hz, c.level, kStart + 1 + c.after);
        } else {
            std::vector<float> quiet(h.piece, 0.0f);
            h.decoder->process_fivetone_chunk(quiet, c.level, kStart + 1 + c.after);
        }
        const bool empty = h.decoder->fivetone_buffer() == FiveToneDigits{999, 999, 999, 999, 999};
        EXPECT_EQ(empty, c.cleared);
        EXPECT_EQ(h.decoder->fivetone_prev_buffer(), h.decoder->fivetone_buffer());
        EXPECT_TRUE(h.events.empty());
    }
}

// Two calls 1.2 s apart in hiss that keeps the squelch open: only the two
// codes, never one made of the end of the first and the start of the second.
TEST(FiveToneDecoder, CallsInOpenSquelchHissDoNotRunTogether) {
    Harness h("ZVEI1");
    std::mt19937 rng(5);
    std::normal_distribution<float> hiss(0.0f, 600.0f);
    auto noise_piece = [&] {
        std::vector<float> p(h.piece);
        for (auto& v : p) v = hiss(rng);
        return p;
    };
    double t = kStart;
    auto send = [&](std::initializer_list<double> tones) {
        for (double hz : tones) {
            for (int i = 0; i < 4; ++i) h.piece_of(hz, 8000, t += 0.02);
        }
        for (int i = 0; i < 60; ++i)
            h.decoder->process_fivetone_chunk(noise_piece(), 8000, t += 0.02);
    };
    send({1060, 1160, 1270, 1400, 1530});
    send({1670, 1830, 2000, 2200, 2400});
    EXPECT_EQ(h.codes, (std::vector<std::string>{"12345", "67890"}));
}

TEST(FiveToneDecoder, PlanChangeAppliesFromTheNextPieceWithoutClearing) {
    Harness h("ZVEI1");
    h.piece_of(1160);
    h.settings.update([](app::Settings& s) { s.tone_format = "DZVEI"; });
    h.piece_of(1160);  // digit 3 in DZVEI, 2 in ZVEI1
    h.settings.update([](app::Settings& s) { s.tone_format = "EIA"; });
    h.piece_of(1164);  // EIA digit 4, no plan tone in ZVEI1 or DZVEI
    EXPECT_EQ(h.decoder->fivetone_buffer(), (FiveToneDigits{999, 999, 2, 3, 4}));
}

// Pieces run on from one frame to the next: a frame's end that is no whole
// piece (68 samples at 11025 Hz) starts the next frame's first piece, so every
// 20 ms of the call is measured. A frame at the threshold ends the run: the
// next frame starts a piece of its own.
TEST(FiveToneDecoder, PiecesRunOnFromFrameToFrame) {
    for (long long rate : {11025LL, 8000LL, 48000LL}) {
        SCOPED_TRACE(rate);
        Harness h("ZVEI1", rate);
        const std::size_t chunk = static_cast<std::size_t>(app::get_optimal_chunk_size(rate));
        const std::size_t piece = static_cast<std::size_t>(h.piece);
        // Alternating digits, one piece each, far apart: every piece a new digit.
        auto call = [&](std::size_t frames) {
            std::vector<float> samples;
            for (int i = 0; samples.size() < frames * chunk; ++i) {
                auto p = tone(i % 2 ? 2000 : 2800, h.piece, rate);
                samples.insert(samples.end(), p.begin(), p.end());
            }
            return samples;
        };
        auto feed = [&](const std::vector<float>& samples, std::size_t frames) {
            for (std::size_t f = 0; f < frames; ++f) {
                h.decoder->process_fivetone_audio_from_data(
                    std::span<const float>(samples).subspan(f * chunk, chunk), 8000, kStart);
            }
        };
        feed(call(3), 3);
        EXPECT_EQ(h.codes.size(), 3 * chunk / piece - 4);

        const std::vector<float> quiet(chunk, 0.0f);
        h.decoder->process_fivetone_audio_from_data(quiet, 300, kStart + 1);  // digits time out
        h.codes.clear();
        feed(call(2), 2);
        EXPECT_EQ(h.codes.size(), 2 * chunk / piece - 4)
            << "the first piece after the quiet frame starts with that frame";
    }
}

// A call in hiss: one 20 ms piece seldom passes the strength test, the
// pieces in a row that read the same tone, measured as one, do; at 0 dB with
// 40 ms tones only the tone summed over its own stretch stands out enough. A
// chord in the same hiss, its loudest note on a plan tone, stays no digit
// however long it lasts: its other notes stand beside it in every measure.
TEST(FiveToneDecoder, ToneTooWeakForOnePieceIsHeardOverSeveral) {
    struct Case {
        long long rate;
        double ms;
        double snr_db;
    };
    const Case cases[] = {{11025, 70, 3}, {11025, 40, 3}, {8000, 70, 3},
                          {8000, 40, 3},  {11025, 40, 0}, {8000, 40, 0}};
    constexpr double kAmplitude = 8000.0;
    const double pi2 = 2.0 * std::numbers::pi;
    for (const auto& c : cases) {
        const long long rate = c.rate;
        const double ms = c.ms;
        SCOPED_TRACE(::testing::Message() << rate << " Hz, " << ms << " ms, " << c.snr_db << " dB");
        const double hiss_rms = kAmplitude / std::sqrt(2.0) / std::pow(10.0, c.snr_db / 20.0);
        Harness h("ZVEI1", rate);
        std::mt19937 rng(static_cast<unsigned>(rate + ms + c.snr_db));
        std::normal_distribution<float> hiss(0.0f, static_cast<float>(hiss_rms));
        std::vector<float> samples;
        auto add = [&](const std::function<double(double t)>& wave, double seconds) {
            const auto n = static_cast<std::size_t>(seconds * static_cast<double>(rate));
            for (std::size_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(samples.size()) / static_cast<double>(rate);
                samples.push_back(static_cast<float>(wave(t) + hiss(rng)));
            }
        };
        auto quiet = [](double) { return 0.0; };
        add(quiet, 0.3);
        for (double hz : {1060, 1160, 2600, 1270, 1400}) {  // 12234
            add([&](double t) { return kAmplitude * std::sin(pi2 * hz * t); }, ms / 1000.0);
        }
        add(quiet, 0.7);
        add(
            [&](double t) {  // ZVEI1 digit 1 with two quieter notes
                return kAmplitude * (std::sin(pi2 * 1060 * t) + 0.4 * std::sin(pi2 * 1335 * t) +
                                     0.4 * std::sin(pi2 * 1590 * t));
            },
            0.5);
        add(quiet, 0.7);

        // The fixture is as weak as meant: most pieces of the call fail alone.
        FiveTonePieceMeter meter;
        const auto piece = static_cast<std::size_t>(h.piece);
        const auto call_start = static_cast<std::size_t>(0.3 * static_cast<double>(rate));
        const auto call_end = call_start + static_cast<std::size_t>(5 * ms / 1000.0 * rate);
        int strong = 0, measured = 0;
        for (std::size_t at = call_start; at + piece <= call_end; at += piece, ++measured) {
            const auto r = meter.measure(std::span<const float>(samples).subspan(at, piece),
                                         h.piece, rate, 0.0);
            strong += r.strength > 15 && r.single_tone;
        }
        EXPECT_LT(2 * strong, measured);

        const auto chunk = static_cast<std::size_t>(app::get_optimal_chunk_size(rate));
        std::vector<std::string> digits;
        double now = kStart;
        for (std::size_t at = 0; at + chunk <= samples.size(); at += chunk) {
            now += static_cast<double>(chunk) / static_cast<double>(rate);
            h.decoder->process_fivetone_audio_from_data(
                std::span<const float>(samples).subspan(at, chunk), 16000, now);
            digits.push_back(fivetone_raw_code(h.decoder->fivetone_buffer()));
        }
        EXPECT_EQ(h.codes, std::vector<std::string>{"12234"});
        // The digits timed out after the call, and the chord added none.
        EXPECT_EQ(digits.back(), "XXXXX");
        const auto chord_frames = static_cast<std::ptrdiff_t>(1.5 * rate / chunk);
        EXPECT_TRUE(std::none_of(digits.end() - chord_frames, digits.end(),
                                 [](const std::string& d) { return d.back() == '1'; }));
    }
}

// A tone summed over a stretch of hiss: the part where the tone is, wherever
// it starts, stands out as it does on its own; hiss alone or a tone beside
// the frequency asked for does not.
TEST(FiveToneRunMeter, FindsTheToneWhereverItLiesInTheStretch) {
    struct Case {
        std::string name;
        long long rate;
        double tone_hz;  // 0: hiss only
        double asked_hz;
        double tone_start_ms;
    };
    const Case cases[] = {
        {"tone at the start", 11025, 1530, 1530, 0},
        {"tone between pieces", 11025, 1530, 1530, 37},
        {"tone at the end", 8000, 2200, 2200, 60},
        {"read a little off", 8000, 1160, 1165, 23},
        {"tone 4 % beside", 11025, 1400, 1456, 37},
        {"hiss only", 11025, 0, 1530, 0},
        {"hiss only", 8000, 0, 970, 0},
    };
    constexpr double kAmplitude = 8000.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " at " << c.rate << " Hz");
        const int piece = fivetone_piece_length(c.rate);
        const auto tone_length = static_cast<std::size_t>(0.04 * c.rate);
        const auto start = static_cast<std::size_t>(c.tone_start_ms / 1000.0 * c.rate);
        double run_sum = 0.0, piece_sum = 0.0;
        constexpr int kDraws = 8;
        for (int draw = 0; draw < kDraws; ++draw) {
            std::mt19937 rng(static_cast<unsigned>(17 * draw + c.rate));
            std::normal_distribution<float> hiss(0.0f,
                                                 static_cast<float>(kAmplitude / std::sqrt(2.0)));
            std::vector<float> stretch(static_cast<std::size_t>(0.1 * c.rate));
            for (auto& v : stretch) v = hiss(rng);
            if (c.tone_hz > 0) {
                const auto t = tone(c.tone_hz, static_cast<int>(tone_length), c.rate, kAmplitude);
                for (std::size_t i = 0; i < tone_length; ++i) stretch[start + i] += t[i];
            }
            FiveToneRunMeter run;
            run_sum += run.strength(stretch, c.asked_hz, c.rate, piece, piece + piece / 2);
            // The same tone measured as a stretch of pieces is, with the piece
            // meter's window and exactly on the tone.
            FiveTonePieceMeter meter;
            piece_sum += static_cast<double>(
                meter
                    .measure(std::span<const float>(stretch).subspan(start, tone_length), piece,
                             c.rate, 0.0)
                    .strength_over_floor);
        }
        const double strength = run_sum / kDraws;
        if (c.tone_hz > 0 && std::abs(c.tone_hz / c.asked_hz - 1.0) < 0.01) {
            EXPECT_GT(strength, piece_sum / kDraws) << "the tone summed over its own stretch";
            EXPECT_GT(strength, 15.0);
        } else {
            EXPECT_LT(strength, 7.5) << "well under the threshold";
        }
    }
}

TEST(FiveToneDecoder, FrameBelowThresholdIsNotMeasured) {
    Harness h("ZVEI1");
    const auto frame = tone(1060, 2048, 11025, 250.0);
    std::vector<std::int16_t> samples(frame.begin(), frame.end());
    h.decoder->process_fivetone_audio_from_data(samples, 250, kStart);
    EXPECT_EQ(h.decoder->fivetone_buffer(), (FiveToneDigits{999, 999, 999, 999, 999}));
    h.decoder->process_fivetone_audio_from_data(samples, 301, kStart);
    EXPECT_EQ(h.decoder->fivetone_buffer().back(), 1);
}

app::ToneRecord fivetone_set(std::string description, std::string code, bool active = true,
                             std::string type = "fivetone") {
    app::ToneRecord r;
    r.description = std::move(description);
    r.code = std::move(code);
    r.toneType = std::move(type);
    r.Active = active;
    return r;
}

ToneTableWalk walk_of(const std::vector<app::ToneRecord>& table) {
    return [&table](const std::function<bool(const app::ToneRecord&)>& visit) {
        for (const auto& r : table) {
            if (!visit(r)) return;
        }
    };
}

TEST(CheckFiveToneSets, FirstActiveSetWithTheExactCodeWins) {
    const std::vector<app::ToneRecord> table = {
        fivetone_set("Two-tone with a code", "12234", true, "abTone"),
        fivetone_set("Resting", "12234", false),
        fivetone_set("Station 1", "12234"),
        fivetone_set("Station 1 again", "12234"),
        fivetone_set("Lower case", "1a345"),
        fivetone_set("Upper case", "1B345"),
    };
    struct Case {
        std::string code;
        std::string winner;  // empty: none
    };
    for (const auto& c : std::vector<Case>{{"12234", "Station 1"}, {"1A345", ""}, {"1B345", "Upper case"}, {"99999", ""}}) {
        SCOPED_TRACE(c.code);
        auto match = check_fivetone_sets(walk_of(table), {1, 2, 14, 3, 4}, c.code, kStart + 5);
        ASSERT_EQ(match.has_value(), !c.winner.empty());
        if (!match) continue;
        EXPECT_EQ(match->description, c.winner);
        EXPECT_EQ(match->alert_time, kStart + 5);
        EXPECT_TRUE(match->Active);
    }

    EXPECT_TRUE(has_fivetone_groups(walk_of({fivetone_set("Resting", "12345", false)})));
    EXPECT_FALSE(has_fivetone_groups(walk_of({fivetone_set("Two-tone", "", true, "abTone")})));
}

// Start-up builds the decoder before the settings are read and network input
// may switch the rate to 8000 Hz afterwards: the rate stated with each frame
// counts. The CCIR1 call 15787 at 8000 Hz read as 11025 Hz is 1.38 x too high
// and pages another unit: 60CAC.
TEST(FiveTone, DecodesAtTheRateOfTheFramesItIsGiven) {
    const std::vector<app::ToneRecord> table = {fivetone_set("Unit 60CAC", "60CAC"),
                                                fivetone_set("Unit 15787", "15787")};
    for (long long rate : kRates) {
        SCOPED_TRACE(rate);
        test::FakeClock clock(kStart);
        app::TaskPool pool(1);
        app::Runtime rt(clock, pool);
        std::vector<std::string> alerted;
        FiveTone five_tone(rt, walk_of(table), [&](std::string, app::ToneRecord r) {
            alerted.push_back(r.description);
        });
        DetectionHooks hooks;
        five_tone.wire(hooks);
        rt.settings.update([&](app::Settings& s) {
            s.tone_format = "CCIR1";
            s.audio_threshold = 300;
            s.audio_sample_rate = rate;
        });

        // 1, 5, 7, 8, 7 at 70 ms each, back to back, in frames of chunk samples.
        std::vector<float> call;
        for (int digit : {1, 5, 7, 8, 7}) {
            auto t = tone(fivetone_formats[0].tones[digit], static_cast<int>(0.07 * rate), rate);
            call.insert(call.end(), t.begin(), t.end());
        }
        const std::size_t chunk = static_cast<std::size_t>(app::get_optimal_chunk_size(rate));
        call.resize((call.size() / chunk + 1) * chunk, 0.0f);
        for (std::size_t start = 0; start < call.size(); start += chunk) {
            std::vector<float> frame(call.begin() + start, call.begin() + start + chunk);
            hooks.process_fivetone_audio_from_data(frame, 8000, rate);
            clock.advance(static_cast<double>(chunk) / rate);
        }
        EXPECT_EQ(alerted, std::vector<std::string>{"Unit 15787"});
    }
}

}  // namespace
}  // namespace hk::detect
