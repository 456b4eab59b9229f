#pragma once

// Signal level and squelch: the 0..100 level scale, the noise floor that
// follows falling levels fast and rising ones slowly, and the automatic
// threshold above it. The filter runs on the detection loop's thread only; web
// threads read the values, which are atomics replaced whole.

#include <atomic>
#include <limits>
#include <optional>
#include <string>

#include "app/runtime.h"

namespace hk::detect {

class Levels {
public:
    explicit Levels(app::Runtime& rt) : rt_(rt) {}

    // 0 for level 0, otherwise log10(level) / log10(32768) * 100 within 0..100.
    static double gui_level(double level);

    // Called with each frame's level while the loop runs.
    void update_noise_floor_filter(double current_level);

    // floor + auto_threshold_offset within 0..100, fraction dropped; nothing
    // while the automatic threshold is off or the floor has no value yet.
    std::optional<int> get_auto_threshold() const;

    std::optional<double> noise_floor() const;
    void set_noise_floor(std::optional<double> floor);
    std::optional<int> last_auto_threshold_sent() const;

    // The squelch value the interface shows, as text: the automatic threshold
    // when there is one, else audio_threshold. Kept in squelch_level.
    std::string squelch_value();
    double squelch_level() const { return squelch_level_.load(); }

    // A new fixed threshold from the squelch slider, taken as it is; ignored
    // while the automatic threshold is on. Stores the settings when applied;
    // a failed write throws (the value is in force already).
    void set_squelch(double value, bool integral);

    // Switches the automatic threshold and stores the settings (throws on a
    // failed write, with the value in force already).
    void set_auto_threshold_enabled(bool enabled);

private:
    static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    static constexpr int kNoneSent = std::numeric_limits<int>::min();

    app::Runtime& rt_;
    std::atomic<double> noise_floor_filtered_{kNone};
    std::atomic<int> last_auto_threshold_sent_{kNoneSent};
    std::atomic<double> squelch_level_{0.0};
};

}  // namespace hk::detect
