/*
 * Tests an unknown-tone detector by driving it the way the detection loop does, one frame at a
 * time. Scenario keeps a 50-slot frequency buffer, shifts one value in per frame, and calls the
 * detector's process on every frame except quiet ones. Each detection is recorded with the time it
 * fired. The detector reads configured tone sets from Scenario's table through a visitor callback,
 * which is how the configured-entry cases suppress reports. The cases cover window sizes derived
 * from frame time, when A-B pairs and long tones fire, repeat suppression, exclusions, key expiry
 * and matching against configured entries.
 */
#include "detect/unknown_tones.h"

#include <deque>

#include <gtest/gtest.h>

#include "app/startup.h"

namespace hk::detect {
namespace {

// Marks a quiet frame: it still shifts into the buffer and advances the clock, but the detector is
// not called for it.
constexpr double kSentinel = -99999.0;
// Large fixed base added to elapsed, so the detector sees absolute timestamps rather than times
// near zero.
constexpr double kStart = 1'700'000'000.0;
// Duration of one frame in seconds at 11025 Hz, the same value the detector is given for every
// call.
const double kFrame11025 = app::get_optimal_chunk_size(11025) / 11025.0;

struct Report {
    double at;  // seconds since the scenario started
    app::ToneRecord record;
};

// The detection loop's side of the hand-off: a 50-slot buffer fed one frame at
// a time, the detectors called for every frame above the threshold.
struct Scenario {
    // The detector's visitor captures this, so a copied Scenario would still read the original's
    // table; the tests only pass Scenario by reference.
    explicit Scenario(std::vector<app::ToneRecord> table = {}) : table(std::move(table)) {}

    // Rounds the duration to the nearest whole frame count; the A-B test notes that 1.0 s gives 5
    // frames.
    void frames(double hz, double seconds) {
        const auto n = static_cast<long long>(seconds / kFrame11025 + 0.5);
        for (long long i = 0; i < n; ++i) frame(hz);
    }
    void frames_n(double hz, int n) {
        for (int i = 0; i < n; ++i) frame(hz);
    }
    // Pops before pushing so the buffer stays at exactly 50 slots, newest last. Elapsed advances
    // even for quiet frames, so gaps count toward suppression windows.
    void frame(double hz) {
        buffer.pop_front();
        buffer.push_back(hz);
        elapsed += kFrame11025;
        if (hz == kSentinel) return;
        // Copies the deque into a vector because process takes a contiguous snapshot of the whole
        // buffer.
        std::vector<double> slots(buffer.begin(), buffer.end());
        if (auto d = detector.process(slots, settings, kFrame11025, kStart + elapsed)) {
            // The message prefix depends on the record's kind: any positive longTone selects the
            // long-tone wording, otherwise the A-B wording.
            EXPECT_EQ(d->message, (d->record.longTone > 0 ? "Unknown long tone detected: " : "Unknown A-B tone detected: ") +
                                      d->record.description);
            reports.push_back({elapsed, d->record});
        }
    }
    std::vector<std::string> descriptions() const {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.record.description);
        return out;
    }

    std::vector<app::ToneRecord> table;
    app::Settings settings;
    // Walks the table in order and stops as soon as visit returns false, so the detector can end
    // the scan at its first match.
    UnknownToneDetector detector{[this](const std::function<bool(const app::ToneRecord&)>& visit) {
        for (const auto& r : table) {
            if (!visit(r)) return;
        }
    }};
    // Starts full of zeros, so process always receives 50 slots from the very first frame.
    std::deque<double> buffer = std::deque<double>(50, 0.0);
    double elapsed = 0.0;
    std::vector<Report> reports;
};

// Expected fields are {long_window, long_min_valid, ab_window}. The rows show long_min_valid
// equals N with a floor of 1, and long_window is N plus 2, capped at 50. At 11025 Hz with 6 s, N
// is 32, giving a window of 34.
TEST(UnknownTones, WindowsFollowTheFrameTime) {
    struct Case {
        long long rate;
        double longtone;
        UnknownToneWindows expected;
    };
    for (const auto& c : std::vector<Case>{
             {11025, 6.0, {34, 32, 20}},   // N 32, H 9
             {8000, 6.0, {25, 23, 14}},    // frame 0.256 s: N 23, H 6
             {11025, 0.05, {2, 1, 20}},    // N rounds to 0: at least one valid slot
             {11025, 10.0, {50, 54, 20}},  // capped window, never enough valid slots
         }) {
        SCOPED_TRACE(c.rate);
        app::Settings s;
        s.unknown_longtone_minlength = c.longtone;
        // Frame time is derived per sample rate, so at 8000 Hz the same 6 s setting gives smaller
        // windows.
        const auto w = unknown_tone_windows(s, app::get_optimal_chunk_size(c.rate) / static_cast<double>(c.rate));
        EXPECT_EQ(w.long_window, c.expected.long_window);
        EXPECT_EQ(w.long_min_valid, c.expected.long_min_valid);
        EXPECT_EQ(w.ab_window, c.expected.ab_window);
    }
}

TEST(UnknownTones, AbPairIsReportedOnceWhenTheChangeReachesTheCentre) {
    Scenario sc;
    // Quiet frames first, so the zero-filled initial buffer is flushed before the A tone starts.
    sc.frames(kSentinel, 3);
    sc.frames(1000, 1.0);  // 5 frames
    // Elapsed at the last A frame; the report time is measured from this change point.
    const double change = sc.elapsed;
    sc.frames(1479.2, 4.0);
    sc.frames(kSentinel, 2);
    // The description shows B as a whole number (1479) while the record keeps 1479.2.
    ASSERT_EQ(sc.descriptions(), std::vector<std::string>{"UNKNOWN_AB_1000-1479Hz"});
    const auto& r = sc.reports[0].record;
    // Fired when B filled the newer half of the 20-slot window: 9 B frames.
    EXPECT_NEAR(sc.reports[0].at - change, 9 * kFrame11025, 1e-9);
    EXPECT_EQ(r.Atone, 1000);
    EXPECT_EQ(r.Btone, 1479.2);
    // A's length is the 5 frames it actually played; B's length is only the 9 frames seen before
    // the report fired.
    EXPECT_NEAR(r.AtoneLength, 5 * kFrame11025, 1e-9);
    EXPECT_NEAR(r.BtoneLength, 9 * kFrame11025, 1e-9);
    EXPECT_EQ(r.longTone, 0);
    EXPECT_EQ(r.emailSubject, "Unknown Tone: UNKNOWN_AB_1000-1479Hz");
    EXPECT_EQ(r.emailBody, "Unknown tone pattern detected: UNKNOWN_AB_1000-1479Hz");
    // These fields come from the detector's defaults for a synthesized record, not from any
    // configured entry.
    EXPECT_EQ(r.ignoreAfter, -1);
    EXPECT_EQ(r.recordDelay, 0.5);
    EXPECT_EQ(r.releaseTime, 3.0);
    EXPECT_EQ(r.textEmailSend, "");
    EXPECT_TRUE(r.Active);
    EXPECT_TRUE(r.unknown_tone);
    // The remembered key uses whole-number tones, which is what later repeat suppression looks up.
    EXPECT_EQ(sc.detector.detected_unknown_tones().count("AB_1000_1479"), 1u);
}

// A 0.75 s A tone rounds to 4 frames, one short of the 5 frames that were reported above. A B tone
// of 1015 Hz is only 1.5 % above A, so it is not a change of tone. The inactive 1010/1470 entry is
// near enough to cover 1000/1479.
TEST(UnknownTones, AbPairsThatMustNotBeReported) {
    app::ToneRecord resting;  // a configured, inactive two-tone set
    resting.description = "Station 9";
    resting.toneType = "abTone";
    resting.Atone = 1010;
    resting.Btone = 1470;
    resting.Active = false;
    struct Case {
        const char* why;
        double a_seconds, a, b;
        std::vector<app::ToneRecord> table;
    };
    for (const auto& c : std::vector<Case>{
             {"A too short", 0.75, 1000, 1479, {}},
             {"within 2 %", 2.0, 1000, 1015, {}},
             {"configured, even inactive", 2.0, 1000, 1479, {resting}},
         }) {
        SCOPED_TRACE(c.why);
        Scenario sc(c.table);
        sc.frames(kSentinel, 3);
        sc.frames(c.a, c.a_seconds);
        sc.frames(c.b, 3.0);
        EXPECT_TRUE(sc.reports.empty());
    }
}

// Each report fires on the 9th B frame, so two reports are 14 frames plus the gap apart. With
// 1479.6 Hz the second pair shares the first pair's key and is suppressed at about 3 s apart but
// not at about 6 s. With 1480.2 Hz the key differs, so it is reported even at 3 s. This shows the
// key drops the fraction rather than rounding.
TEST(UnknownTones, SamePatternIsSuppressedForFiveSeconds) {
    struct Case {
        int gap_frames;  // reports are 14 frames plus the gap apart
        double second_b;
        int reports;
    };
    // 2 + 14 frames: about 3 s; 18 + 14 frames: about 6 s.
    for (const auto& c : std::vector<Case>{{2, 1479.6, 1}, {18, 1479.6, 2}, {2, 1480.2, 2}}) {
        SCOPED_TRACE(c.gap_frames);
        Scenario sc;
        sc.frames_n(1000, 5);
        sc.frames_n(1479.2, 9);
        sc.frames_n(kSentinel, c.gap_frames);
        sc.frames_n(1000, 5);
        sc.frames_n(c.second_b, 9);
        EXPECT_EQ(static_cast<int>(sc.reports.size()), c.reports);
        if (sc.reports.size() == 2) {
            EXPECT_NEAR(sc.reports[1].at - sc.reports[0].at, (14 + c.gap_frames) * kFrame11025, 1e-9);
        }
    }
}

// The first report needs the 32 valid frames derived for 6 s. While the tone keeps going it
// repeats about every 5 s.
TEST(UnknownTones, LongToneIsReportedAfterSixSecondsAndAgainFiveLater) {
    Scenario sc;
    sc.frames(kSentinel, 1);
    const double start = sc.elapsed;
    sc.frames(1500.4, 12.0);
    sc.frames(kSentinel, 2);
    ASSERT_EQ(sc.descriptions(), (std::vector<std::string>{"UNKNOWN_LONG_1500Hz", "UNKNOWN_LONG_1500Hz"}));
    // 32 frames is long_min_valid at 11025 Hz with the default 6 s setting.
    EXPECT_NEAR(sc.reports[0].at - start, 32 * kFrame11025, 1e-9);  // about 6 s
    EXPECT_NEAR(sc.reports[1].at - sc.reports[0].at, 5.0, kFrame11025);
    const auto& r = sc.reports[0].record;
    EXPECT_EQ(r.longTone, 1500.4);
    EXPECT_EQ(r.longToneLength, 6.0);  // the setting, not the measured length
    EXPECT_EQ(r.Atone, 0);

    // A 10 s tone ends before the five seconds have passed: one report.
    Scenario ten;
    ten.frames(kSentinel, 1);
    // Ten seconds of tone: the first report comes at about 6 s, and only about 4 s remain before
    // the tone stops, so no second report.
    ten.frames(1500.4, 10.0);
    ten.frames(kSentinel, 2);
    EXPECT_EQ(ten.reports.size(), 1u);
}

// Each case must end with no report. The drift case rises 2 Hz per frame to 1588 Hz, beyond 2 %.
// Three quiet frames exceed the 34-slot window's 2-frame slack, and neither 16 nor 22 frames alone
// reaches 32. A 9.5 s setting needs more valid frames than the 50-slot buffer holds. The inactive
// 1510 Hz entry covers 1500 Hz.
TEST(UnknownTones, LongTonesThatMustNotBeReported) {
    app::ToneRecord resting;
    resting.description = "Siren";
    resting.toneType = "longTone";
    resting.longTone = 1510;
    resting.Active = false;
    struct Case {
        const char* why;
        std::function<void(Scenario&)> play;
        std::vector<app::ToneRecord> table;
        std::function<void(app::Settings&)> settings;
    };
    auto steady = [](Scenario& sc) { sc.frames(1500, 8.0); };
    for (const auto& c : std::vector<Case>{
             {"drifts by more than 2 %",
              [](Scenario& sc) {
                  for (int i = 0; i < 45; ++i) sc.frame(1500 + 2 * i);
              },
              {}, {}},
             {"three quiet frames inside",
              [](Scenario& sc) {
                  sc.frames_n(1500, 16);
                  sc.frames_n(kSentinel, 3);
                  sc.frames_n(1500, 22);
              },
              {}, {}},
             {"configured, even inactive", steady, {resting}, {}},
             {"detection off", steady, {}, [](app::Settings& s) { s.unknown_tone_detection_enabled = 0; }},
             {"longer than the buffer", [](Scenario& sc) { sc.frames(1500, 14.0); }, {},
              [](app::Settings& s) { s.unknown_longtone_minlength = 9.5; }},
         }) {
        SCOPED_TRACE(c.why);
        Scenario sc(c.table);
        // Settings are applied before any frame is played, since process reads them on every call.
        if (c.settings) c.settings(sc.settings);
        c.play(sc);
        EXPECT_TRUE(sc.reports.empty());
    }

    Scenario two_quiet;  // fewer quiet frames than the window's slack do not break it
    // 16 + 2 + 16 frames fill the 34-slot window with 32 valid slots, exactly long_min_valid.
    two_quiet.frames_n(1500, 16);
    two_quiet.frames_n(kSentinel, 2);
    two_quiet.frames_n(1500, 16);
    EXPECT_EQ(two_quiet.reports.size(), 1u);
}

TEST(UnknownTones, DetectionOffSilencesAbToo) {
    Scenario sc;
    sc.settings.unknown_tone_detection_enabled = 0;
    sc.frames(1000, 1.5);
    sc.frames(1479, 3.0);
    EXPECT_TRUE(sc.reports.empty());
}

// A key survives a clear at 29 s past the scenario's end and is gone at 31 s past it.
TEST(UnknownTones, ExpiredKeysAreDropped) {
    Scenario sc;
    sc.frames(1000, 1.5);
    sc.frames(1479, 2.0);
    ASSERT_EQ(sc.detector.detected_unknown_tones().size(), 1u);
    sc.detector.clear_expired_unknown_detections(kStart + sc.elapsed + 29);
    EXPECT_EQ(sc.detector.detected_unknown_tones().size(), 1u);
    sc.detector.clear_expired_unknown_detections(kStart + sc.elapsed + 31);
    EXPECT_TRUE(sc.detector.detected_unknown_tones().empty());
}

// The table holds an A-B entry with its own 5 % tolerance, an inactive long tone and an entry with
// no toneType but a longTone.
TEST(UnknownTones, CheckToneMatchesConfiguredWalksEveryEntry) {
    app::ToneRecord ab, longtone, provisional;
    ab.toneType = "abTone";
    ab.Atone = 1000;
    ab.Btone = 1500;
    ab.toneTolerance = 0.05;
    longtone.toneType = "longTone";
    longtone.longTone = 800;
    longtone.Active = false;
    provisional.longTone = 2000;  // pager group entry without a type
    Scenario sc({ab, longtone, provisional});
    struct Case {
        double first;
        std::optional<double> second;
        bool covered;
    };
    // 1040/1450 lies within 5 % of 1000/1500 in the right order. A lone 1000 does not match an A-B
    // entry. 810 matches the inactive 800 entry. 2010 matches the untyped entry through its
    // longTone. A second tone of 0 is not treated as absent.
    for (const auto& c : std::vector<Case>{{1040, 1450, true},   // the entry's own 5 %
                                           {1500, 1000, false},  // order matters
                                           {1000, std::nullopt, false},
                                           {810, std::nullopt, true},
                                           {2010, std::nullopt, true},
                                           {-1, std::nullopt, false},
                                           {1000, 0, false}}) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(sc.detector.check_tone_matches_configured(c.first, c.second), c.covered);
    }
}

}  // namespace
}  // namespace hk::detect
