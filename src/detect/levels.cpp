/*
 * Turns raw frame levels into the 0..100 scale, keeps a filtered noise floor, derives the
 * automatic threshold from it and picks the squelch value the interface shows.
 * update_noise_floor_filter seeds the floor from the first level, then smooths it with the fast or
 * slow alpha, and sends a new threshold to the interface through rt_.emit when it moves by more
 * than 1. The floor and the last sent threshold sit in atomics where NaN and the lowest int mean
 * no value. squelch_value stores whatever it chose in squelch_level_.
 */
#include "detect/levels.h"

#include <algorithm>
#include <cmath>

#include "app/log.h"
#include "util/text.h"

namespace hk::detect {

double Levels::gui_level(double level) {
    if (level <= 0) return 0.0;
    // Level 32768 gives 100 and level 1 gives 0; level 181, near the square root of 32768, gives
    // about 50. Levels between 0 and 1 have negative logs and clamp to 0.
    return std::clamp(std::log10(level) / std::log10(32768.0) * 100.0, 0.0, 100.0);
}

std::optional<double> Levels::noise_floor() const {
    double f = noise_floor_filtered_.load();
    // NaN is the no-value marker; it never compares equal, so it is tested with isnan.
    if (std::isnan(f)) return std::nullopt;
    return f;
}

void Levels::set_noise_floor(std::optional<double> floor) {
    noise_floor_filtered_.store(floor.value_or(kNone));
}

std::optional<int> Levels::last_auto_threshold_sent() const {
    int v = last_auto_threshold_sent_.load();
    if (v == kNoneSent) return std::nullopt;
    return v;
}

std::optional<int> Levels::get_auto_threshold() const {
    auto settings = rt_.settings.get();
    auto floor = noise_floor();
    if (!settings->auto_threshold_enabled || !floor) return std::nullopt;
    // Clamped before the fraction is dropped, e.g. floor 42.7 plus offset 10 gives 52.7 and then
    // 52.
    double t = std::clamp(*floor + settings->auto_threshold_offset, 0.0, 100.0);
    return static_cast<int>(std::trunc(t));
}

void Levels::update_noise_floor_filter(double current_level) {
    auto settings = rt_.settings.get();
    if (!settings->auto_threshold_enabled) return;
    const double g = gui_level(current_level);
    auto floor = noise_floor();
    // The first level after a reset becomes the floor as it is, without smoothing.
    if (!floor) {
        noise_floor_filtered_.store(g);
        return;
    }
    // A falling level takes the fast alpha so the floor drops quickly, a rising one the slow
    // alpha; with alpha 0.1, floor 40 and level 50 the floor becomes 41.
    const double a = g < *floor ? settings->filter_alpha_fast : settings->filter_alpha_slow;
    noise_floor_filtered_.store(std::clamp(a * g + (1.0 - a) * *floor, 0.0, 100.0));

    auto t = get_auto_threshold();
    if (!t) return;
    auto sent = last_auto_threshold_sent();
    // Changes of 1 or less are not sent: after 52, a new 53 is skipped and 54 goes out.
    if (sent && std::abs(*t - *sent) <= 1) return;
    // Stored before emitting, so a failed emit still counts as sent and is not tried again until
    // the threshold moves by more than 1; emit errors are only logged so the filter keeps running.
    last_auto_threshold_sent_.store(*t);
    try {
        rt_.emit("update_auto_threshold", fmt::format("{{\"threshold\": {}}}", *t));
    } catch (const std::exception& e) {
        LOG_DEBUG("Error updating auto threshold in GUI: {}", e.what());
    }
}

std::string Levels::squelch_value() {
    auto settings = rt_.settings.get();
    double value;
    std::string text;
    // The automatic threshold wins only when it is enabled and a floor exists; otherwise the fixed
    // audio_threshold is shown.
    if (auto t = settings->auto_threshold_enabled ? get_auto_threshold() : std::nullopt) {
        value = *t;
        text = std::to_string(*t);
    } else {
        value = settings->audio_threshold;
        // The integral flag chooses between whole-number text such as "30" and decimal formatting.
        text = settings->audio_threshold_integral
                   ? std::to_string(static_cast<long long>(settings->audio_threshold))
                   : util::format_decimal(settings->audio_threshold);
    }
    squelch_level_.store(value);
    return text;
}

void Levels::set_squelch(double value, bool integral) {
    if (rt_.settings.get()->auto_threshold_enabled) return;
    rt_.settings.update([&](app::Settings& s) {
        s.audio_threshold = value;
        s.audio_threshold_integral = integral;
    });
    rt_.settings.write_config();
}

void Levels::set_auto_threshold_enabled(bool enabled) {
    rt_.settings.update([&](app::Settings& s) { s.auto_threshold_enabled = enabled; });
    rt_.settings.write_config();
}

}  // namespace hk::detect
