/*
 * Finds tone patterns the tone table does not cover in the newest slots of the detection buffer
 * and turns them into unknown-tone records. process sizes two windows from the settings and the
 * frame time, runs the long-tone check on its window first and the A-B check second. Each check
 * drops tones found in the table through walk_ and then passes the suppressed gate, which keeps
 * the time of the last report per key and refuses a repeat within 5 s. The key map is pruned of
 * entries older than 30 s on each new report and through the loop's housekeeping hook. A slot
 * holding the sentinel or a non-positive value counts as no tone.
 */
#include "detect/unknown_tones.h"

#include <algorithm>
#include <cmath>

#include "app/log.h"
#include "app/runtime.h"
#include "detect/detection_loop.h"
#include "detect/detection_reporter.h"
#include "util/text.h"

namespace hk::detect {

namespace {

constexpr double kSentinel = -99999.0;
constexpr double kSuppressSeconds = 5.0;
constexpr double kExpirySeconds = 30.0;
// Caps every window at 50 slots.
constexpr long long kBufferSize = 50;

bool valid(double slot) { return slot != kSentinel && slot > 0; }
// Relative deviation from the reference: with tolerance 0.02, 1010 against 1000 is within (0.01),
// 1030 is not (0.03).
bool within(double value, double reference, double tolerance) { return std::abs(1.0 - value / reference) < tolerance; }
// Truncates, so 1479.8 becomes 1479 in names and keys.
long long whole(double hz) { return static_cast<long long>(hz); }

}  // namespace

std::string generate_unknown_tone_description(double first, std::optional<double> second) {
    if (second) return fmt::format("UNKNOWN_AB_{}-{}Hz", whole(first), whole(*second));
    return fmt::format("UNKNOWN_LONG_{}Hz", whole(first));
}

app::ToneRecord create_unknown_tone_dict(double first, std::optional<double> second, double first_length,
                                         double second_length) {
    app::ToneRecord r;
    r.description = generate_unknown_tone_description(first, second);
    if (second) {
        r.Atone = first;
        r.Btone = *second;
        r.AtoneLength = first_length;
        r.BtoneLength = second_length;
    } else {
        r.longTone = first;
        r.longToneLength = first_length;
    }
    // Fixed values for every unknown record; tone fields that do not apply keep what ToneRecord's
    // default construction gives them.
    r.gapLength = 0.0;
    r.toneTolerance = 0.02;
    r.releaseTime = 3.0;
    r.recordSeconds = 15.0;
    r.recordDelay = 0.5;
    r.ignoreAfter = -1.0;
    r.emailSubject = "Unknown Tone: " + r.description;
    r.emailBody = "Unknown tone pattern detected: " + r.description;
    r.zelToneId.clear();
    r.textEmails.clear();
    r.mp3Emails.clear();
    r.textEmailSend.clear();
    r.alertCommand.clear();
    r.Active = true;
    r.unknown_tone = true;
    return r;
}

UnknownToneWindows unknown_tone_windows(const app::Settings& s, double frame_time) {
    UnknownToneWindows w;
    // A frame time of zero or less leaves every window at 0 slots, so process finds nothing.
    if (frame_time <= 0) return w;
    // Minimum length 2.0 s at frame 0.1 s gives n 20: a window of 22 slots of which 20 must be
    // valid; an exact half rounds to even.
    const long long n = util::round_half_even(s.unknown_longtone_minlength / frame_time);
    w.long_window = std::clamp(n + 2, 0LL, kBufferSize);
    w.long_min_valid = std::max(1LL, n);
    // A length of 1.0 s and B length of 0.5 s at frame 0.1 s give 10 and 5 slots, so h is 10 and
    // the A-B window 22 slots.
    const long long h = std::max(static_cast<long long>(std::ceil(s.unknown_atone_minlength / frame_time)),
                                 static_cast<long long>(std::ceil(s.unknown_btone_minlength / frame_time)));
    w.ab_window = std::clamp(2 * h + 2, 0LL, kBufferSize);
    return w;
}

bool UnknownToneDetector::suppressed(const std::string& key, double now) {
    auto it = detected_unknown_tones_.find(key);
    // A repeat within 5 s returns without updating the time, so suppression counts from the last
    // actual report.
    if (it != detected_unknown_tones_.end() && now - it->second < kSuppressSeconds) return true;
    detected_unknown_tones_[key] = now;
    clear_expired_unknown_detections(now);
    return false;
}

std::optional<app::ToneRecord> UnknownToneDetector::detect_unknown_long_tone(std::span<const double> window,
                                                                            long long min_valid,
                                                                            const app::Settings& s, double now) {
    if (!s.unknown_tone_detection_enabled) return std::nullopt;
    long long count = 0;
    double reference = 0.0;
    for (double slot : window) {
        if (!valid(slot)) continue;
        // The reference is the first valid slot, the oldest one in the window.
        if (count++ == 0) reference = slot;
    }
    // No valid slot never counts as a tone, even with a min_valid of 0.
    if (count == 0 || count < min_valid) return std::nullopt;
    for (double slot : window) {
        // Every valid slot must lie within tolerance of the reference; invalid slots in between
        // are allowed.
        if (valid(slot) && !within(slot, reference, s.unknown_tone_tolerance)) return std::nullopt;
    }
    if (check_tone_matches_configured(reference)) return std::nullopt;
    // Keys use whole hertz, so 1500.2 and 1500.9 share "LONG_1500".
    if (suppressed(fmt::format("LONG_{}", whole(reference)), now)) return std::nullopt;
    // The reported length is the configured minimum, not a measured one.
    return create_unknown_tone_dict(reference, std::nullopt, s.unknown_longtone_minlength);
}

std::optional<app::ToneRecord> UnknownToneDetector::detect_unknown_ab_tone(std::span<const double> window,
                                                                          const app::Settings& s,
                                                                          double frame_time, double now) {
    if (!s.unknown_tone_detection_enabled) return std::nullopt;
    // With 22 slots the centre is 11: A is slot 11 and B slot 12, so the change must fall exactly
    // at the centre.
    const std::size_t c = window.size() / 2;
    if (c + 1 >= window.size()) return std::nullopt;
    const double a = window[c], b = window[c + 1];
    if (!valid(a) || !valid(b)) return std::nullopt;
    const double tol = s.unknown_tone_tolerance;
    // A and B within tolerance of each other are one tone, not a pair.
    if (within(a, b, tol)) return std::nullopt;

    // Index 0 and the last index are never examined: they bound the scans.
    std::size_t i = c;
    while (i > 0 && valid(window[i]) && within(window[i], a, tol)) --i;
    // The A run ends where a slot fails or at index 1: with centre 11 and slots 8 to 11 matching,
    // i stops at 7, giving 4 slots, 0.4 s at frame 0.1 s.
    const double a_length = static_cast<double>(c - i) * frame_time;
    if (a_length < s.unknown_atone_minlength) return std::nullopt;

    const std::size_t last = window.size() - 1;
    std::size_t j = c + 1;
    while (j < last && valid(window[j]) && within(window[j], b, tol)) ++j;
    // The B run is scanned forward from the slot after the centre and stops before the last slot.
    const double b_length = static_cast<double>(j - c) * frame_time;
    if (b_length < s.unknown_btone_minlength) return std::nullopt;

    if (check_tone_matches_configured(a, b)) return std::nullopt;
    // Keys such as "AB_1000_1479" keep a pair apart from the same tones heard as long tones.
    if (suppressed(fmt::format("AB_{}_{}", whole(a), whole(b)), now)) return std::nullopt;
    return create_unknown_tone_dict(a, b, a_length, b_length);
}

bool UnknownToneDetector::check_tone_matches_configured(double first, std::optional<double> second) const {
    LOG_INFO("Checking if {}Hz and {}Hz matches any configured tone set", util::format_decimal(first),
             second ? util::format_decimal(*second) : std::string("None"));
    // Non-positive frequencies count as not covered.
    if (first <= 0 || (second && *second <= 0)) return false;
    bool covered = false;
    // Each record is compared with its own tolerance, relative to the table's frequency; the walk
    // stops at the first covering record, leaving covered true.
    walk_([&](const app::ToneRecord& r) {
        const double tol = r.toneTolerance;
        if (second) {
            covered = r.Atone > 0 && r.Btone > 0 && within(first, r.Atone, tol) && within(*second, r.Btone, tol);
        } else {
            covered = r.longTone > 0 && within(first, r.longTone, tol);
        }
        return !covered;
    });
    return covered;
}

void UnknownToneDetector::clear_expired_unknown_detections(double now) {
    // Only entries strictly older than 30 s go; one exactly 30 s old stays.
    std::erase_if(detected_unknown_tones_, [&](const auto& entry) { return now - entry.second > kExpirySeconds; });
}

std::optional<UnknownToneDetector::Detection> UnknownToneDetector::process(std::span<const double> buffer,
                                                                           const app::Settings& s,
                                                                           double frame_time, double now) {
    if (!s.unknown_tone_detection_enabled) return std::nullopt;
    const auto w = unknown_tone_windows(s, frame_time);
    // The newest count slots, with negative counts taken as 0 and counts past the buffer taken as
    // the whole buffer.
    auto newest = [&](long long count) {
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(0LL, count)), buffer.size());
        return buffer.last(n);
    };
    // A reported long tone ends the frame; a suppressed or missing one lets the A-B check run.
    if (auto r = detect_unknown_long_tone(newest(w.long_window), w.long_min_valid, s, now)) {
        return Detection{"Unknown long tone detected: " + r->description, std::move(*r)};
    }
    if (auto r = detect_unknown_ab_tone(newest(w.ab_window), s, frame_time, now)) {
        return Detection{"Unknown A-B tone detected: " + r->description, std::move(*r)};
    }
    return std::nullopt;
}

void UnknownToneDetector::wire(DetectionHooks& hooks, app::Runtime& runtime, const DetectionReporter& reporter) {
    // The hook holds this and references, so the detector, runtime and reporter must outlive the
    // hooks.
    hooks.unknown_tone_handoff = [this, &runtime, &reporter](const DetectionBuffer::Slots& buffer, double frame_time) {
        if (auto d = process(buffer, *runtime.settings.get(), frame_time, runtime.clock.now())) {
            reporter.tone_detected(d->message, std::move(d->record));
        }
    };
    hooks.clear_expired_unknown_detections = [this, &runtime] { clear_expired_unknown_detections(runtime.clock.now()); };
}

}  // namespace hk::detect
