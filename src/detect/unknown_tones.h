#pragma once

// Tone patterns nobody configured: a steady long tone, or an A tone followed
// directly by a different B tone, found in the newest slots of the detection
// buffer. Each is reported as an unknown-tone record at most once per 5 s.

#include <map>
#include <optional>
#include <span>
#include <string>

#include "app/settings.h"
#include "app/tone_record.h"
#include "detect/tone_table_walk.h"

namespace hk::app {
struct Runtime;
}

namespace hk::detect {

struct DetectionHooks;
class DetectionReporter;

// "UNKNOWN_LONG_1500Hz", "UNKNOWN_AB_1000-1479Hz" (integer parts).
std::string generate_unknown_tone_description(double first, std::optional<double> second = std::nullopt);

// The unknown-tone record. Long tone: `first` with `first_length` as its
// length; A-B tone: `first` and `second` with their measured lengths.
app::ToneRecord create_unknown_tone_dict(double first, std::optional<double> second, double first_length,
                                         double second_length = 0.0);

// Slots of the detection buffer the two detectors look at, for a frame time.
struct UnknownToneWindows {
    long long long_window = 0;     // newest slots for the long-tone detector
    long long long_min_valid = 0;  // valid slots it needs
    long long ab_window = 0;       // newest slots for the A-B detector
};
UnknownToneWindows unknown_tone_windows(const app::Settings& s, double frame_time);

// The detectors and their suppression keys. Used on the detection loop's
// thread only.
class UnknownToneDetector {
public:
    explicit UnknownToneDetector(ToneTableWalk walk) : walk_(std::move(walk)) {}

    std::optional<app::ToneRecord> detect_unknown_long_tone(std::span<const double> window, long long min_valid,
                                                            const app::Settings& s, double now);
    std::optional<app::ToneRecord> detect_unknown_ab_tone(std::span<const double> window, const app::Settings& s,
                                                          double frame_time, double now);

    // Whether any entry of the tone table, of any kind and active or not,
    // covers the tone (one frequency) or the A-B pair (two).
    bool check_tone_matches_configured(double first, std::optional<double> second = std::nullopt) const;

    // Drops keys reported more than 30 s ago.
    void clear_expired_unknown_detections(double now);

    // The loop's hand-off for a frame above the threshold: `buffer` is the whole
    // detection buffer, oldest first. The long tone is tried first.
    struct Detection {
        std::string message;  // "Unknown long tone detected: ..." or "Unknown A-B tone detected: ..."
        app::ToneRecord record;
    };
    std::optional<Detection> process(std::span<const double> buffer, const app::Settings& s, double frame_time,
                                     double now);

    const std::map<std::string, double>& detected_unknown_tones() const { return detected_unknown_tones_; }

    // Plugs the detector into the detection loop: the hand-off for frames above
    // the threshold (found tones go to `reporter`) and the housekeeping expiry.
    void wire(DetectionHooks& hooks, app::Runtime& runtime, const DetectionReporter& reporter);

private:
    bool suppressed(const std::string& key, double now);

    ToneTableWalk walk_;
    std::map<std::string, double> detected_unknown_tones_;  // key -> time of the last report
};

}  // namespace hk::detect
