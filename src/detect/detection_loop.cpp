/*
 * Each pass reads one frame and takes its peak level. When the peak is above the fixed or
 * automatic threshold, the pass estimates a frequency and appends it to the detection buffer;
 * otherwise it appends the below-threshold sentinel. The snapshot is then matched against active
 * abTone and longTone sets. Timers in the same pass fire optional hooks for tone refresh, cleanup,
 * housekeeping, redundancy checks, the five-tone decoder and live emits. start() runs begin(),
 * repeats run_pass() until shutdown, then calls finish(). A sound card that cannot be restarted
 * requests shutdown.
 */
#include "detect/detection_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "app/log.h"
#include "app/tones.h"
#include "util/text.h"

namespace hk::detect {

namespace {

// An empty hook is skipped, so any hook may be left unset.
void call(const std::function<void()>& hook) {
    if (hook) hook();
}

// Shutdown steps run whatever happens to the ones before.
void call_ignoring_failures(const std::function<void()>& hook) {
    try {
        call(hook);
    } catch (...) {
    }
}

std::string threshold_text(const app::Settings& s) {
    return s.audio_threshold_integral ? std::to_string(static_cast<long long>(s.audio_threshold))
                                      : util::format_decimal(s.audio_threshold);
}

}  // namespace

DetectionLoop::DetectionLoop(app::Runtime& rt, DetectionState& state, input::FrameSource& source,
                             DetectionHooks hooks)
    : rt_(rt), state_(state), source_(source), hooks_(std::move(hooks)) {
    init_timers(rt_.clock.now());
    last_housekeeping_ = rt_.clock.now();
}

// The redundancy and five-tone timers start at 0, so each runs on the first pass that qualifies.
// The other timers wait a full period from construction.
void DetectionLoop::init_timers(double now) {
    last_tone_update_ = now;
    last_log_heartbeat_ = now;
    last_emit_ = now;
    last_redundant_update_ = 0;
    last_fivetone_process_ = 0;
}

// Aligns the pattern's first p entries with the newest p slots, comparing slot first+i with
// pattern[i]. A slot passes when |1 − slot/pattern| is under the tolerance or above
// kWildcardDistance. For example, with a 1000 Hz entry and tolerance 0.02, a slot of 1015 gives
// 0.015 and passes. An empty pattern never matches.
bool DetectionLoop::pattern_matches(const DetectionBuffer::Slots& slots,
                                    const std::vector<double>& pattern, double tolerance) {
    const std::size_t p = std::min(pattern.size(), slots.size());
    if (p == 0) return false;
    const std::size_t first = slots.size() - p;
    // Newest first: most tone sets disagree there already.
    for (std::size_t i = p; i-- > 0;) {
        double distance = std::abs(1.0 - slots[first + i] / pattern[i]);
        // With the test negated, a NaN distance fails the match.
        if (!(distance < tolerance || distance > kWildcardDistance)) return false;
    }
    return true;
}

void DetectionLoop::start() {
    begin();
    while (!rt_.shutdown_requested) {
        try {
            run_pass();
        } catch (const std::exception& e) {
            // A fault in one pass (or in a hook) must not end detection.
            LOG_EXCEPTION("Error in detection loop", e);
            // The pause stops a pass that keeps failing from spinning.
            rt_.clock.sleep(kPause);
        }
    }
    finish();
}

void DetectionLoop::begin() {
    last_housekeeping_ = rt_.clock.now();
    if (hooks_.write_heartbeat) hooks_.write_heartbeat(rt_.clock.now());
    below_threshold_logged_ = 0;

    // If the network source fails to start, udp_audio_enabled is switched off in the settings.
    // Later recordings then stop using the fast count for silent network frames.
    if (rt_.settings.get()->udp_audio_enabled && hooks_.start_network_source) {
        try {
            hooks_.start_network_source();
            LOG_INFO("UDP Audio Source started successfully");
        } catch (const std::exception& e) {
            LOG_ERROR("Failed to start UDP Audio Source: {}", e.what());
            rt_.settings.update([](app::Settings& s) { s.udp_audio_enabled = 0; });
        }
    }
    try {
        call(hooks_.start_web_server);
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error starting web server", e);
    }
    try {
        call(hooks_.start_hotplug_listener);
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Failed to start audio device listener", e);
    }
}

void DetectionLoop::run_pass() {
    call(hooks_.before_pass);
    call(hooks_.process_pending_audio_topology_refresh);
    auto settings = rt_.settings.get();

    // Tone refresh and sweep.
    double now = rt_.clock.now();
    double minutes = settings->update_interval;
    if (!(minutes >= kMinUpdateIntervalMinutes)) minutes = kMinUpdateIntervalMinutes;  // NaN too
    double interval = minutes * 60.0;
    if (now - last_tone_update_ > interval) {
        if (hooks_.refresh_tones)
            state_.reporter.start_detached("tone refresh", hooks_.refresh_tones);
        call(hooks_.delete_old_files);
        last_tone_update_ = rt_.clock.now();
    }

    // Housekeeping.
    now = rt_.clock.now();
    if (now - last_housekeeping_ > kHousekeepingPeriod) {
        call(hooks_.clear_stale_alerts);
        if (settings->unknown_tone_detection_enabled) call(hooks_.clear_expired_unknown_detections);
        last_housekeeping_ = now;
    }

    // Sleeps only when the previous read returned in under kPause. A source that blocks for at
    // least that long paces the loop by itself.
    if (!paced_by_source_) rt_.clock.sleep(kPause);

    const auto read_start = std::chrono::steady_clock::now();
    // False only after a failed restart has already requested shutdown.
    if (!read_frame()) return;  // the stream could not be reopened: leave the loop
    paced_by_source_ =
        std::chrono::steady_clock::now() - read_start >= std::chrono::duration<double>(kPause);
    const auto work_start = std::chrono::steady_clock::now();

    // Redundancy check.
    if (hooks_.redundancy_period && hooks_.redundant_HKW_check) {
        // An empty period means no redundancy check on this pass.
        if (auto period = hooks_.redundancy_period()) {
            now = rt_.clock.now();
            if (now - last_redundant_update_ > *period) {
                state_.reporter.start_detached("redundancy check", hooks_.redundant_HKW_check);
                last_redundant_update_ = now;
            }
        }
    }

    analyse(*settings);

    // Five-tone decoder.
    if (have_frame_ && hooks_.has_fivetone_groups && hooks_.process_fivetone_audio_from_data) {
        now = rt_.clock.now();
        if (now - last_fivetone_process_ >= kFivetoneProcessInterval && hooks_.has_fivetone_groups()) {
            hooks_.process_fivetone_audio_from_data(raw_frame_, level_, settings->audio_sample_rate);
            last_fivetone_process_ = rt_.clock.now();
        }
    }

    emit_live_values();

    auto& metrics = rt_.metrics;
    // Timed from after the read, so waiting on the source is not counted.
    metrics.pass_seconds.observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - work_start).count());
    metrics.passes.fetch_add(1, std::memory_order_relaxed);
    metrics.last_pass_end.store(rt_.clock.now(), std::memory_order_relaxed);
    call(hooks_.pass_completed);
}

// Stores the frame, updates its peak, the noise-floor filter and the last frame time, and writes a
// heartbeat at most every kHeartbeatPeriod. Any failure, including an empty frame, goes to
// recover().
bool DetectionLoop::read_frame() {
    try {
        input::Frame frame = source_.record(kFrameSeconds, rt_.settings.get()->audio_channel);
        if (frame.empty()) throw std::runtime_error("the frame source returned no samples");
        int level = 0;
        for (int16_t s : frame) level = std::max(level, std::abs(static_cast<int>(s)));
        frame_.assign(frame.begin(), frame.end());
        raw_frame_ = frame_;
        have_frame_ = true;
        rt_.metrics.frames.fetch_add(1, std::memory_order_relaxed);
        level_ = level;
        state_.max_audio_level = level;
        state_.levels.update_noise_floor_filter(level);
        double now = rt_.clock.now();
        state_.last_frame_time = now;
        if (now - last_log_heartbeat_ > kHeartbeatPeriod) {
            last_log_heartbeat_ = now;
            if (hooks_.write_heartbeat) hooks_.write_heartbeat(now);
            LOG_INFO("Heartbeat logged - got audio data");
        }
        return true;
    } catch (const std::exception& e) {
        return recover(e);
    }
}

// Zeroes the level so the frame counts as silent. A non-sound-card source just continues. A sound
// card is restarted, and if that fails or throws, shutdown is requested and false is returned.
bool DetectionLoop::recover(const std::exception& e) {
    state_.max_audio_level = 0;
    level_ = 0;
    LOG_WARNING("Error recording audio, will retry: {}", e.what());
    if (!source_.is_sound_card()) return true;  // nothing to reopen; the frame counts as silent

    LOG_INFO("Attempting to restart audio stream after recording error");
    std::string failure = "the capture stream could not be opened";
    try {
        if (source_.restart()) {
            LOG_INFO("Audio stream restarted successfully");
            return true;
        }
    } catch (const std::exception& restart_e) {
        failure = restart_e.what();
    }
    LOG_ERROR("Failed to restart audio stream: {}", failure);
    LOG_EXCEPTION("Audio stream restart failed - shutting down", std::runtime_error(failure));
    rt_.shutdown_requested = true;
    return false;
}

void DetectionLoop::analyse(const app::Settings& settings) {
    const int level = state_.max_audio_level.load();
    bool above;
    std::string shown;
    std::optional<int> automatic =
        settings.auto_threshold_enabled ? state_.levels.get_auto_threshold() : std::nullopt;
    if (automatic) {
        // The automatic threshold is compared with gui_level(level), not the raw peak.
        above = Levels::gui_level(level) > *automatic;
        shown = std::to_string(*automatic);
    } else {
        above = level > settings.audio_threshold;
    }

    if (!above) {
        // Only the first kBelowThresholdLogLines quiet frames in a row are logged. An
        // above-threshold frame resets the count.
        if (below_threshold_logged_ < kBelowThresholdLogLines) {
            if (!automatic) shown = threshold_text(settings);
            LOG_INFO("Audio below threshold: level={}, threshold={} - adding -99999 to buffer",
                     level, shown);
            ++below_threshold_logged_;
        }
        state_.freq = 0.0;
        state_.detection_buffer.append(DetectionBuffer::kBelowThreshold);
        return;
    }

    below_threshold_logged_ = 0;
    const long long rate = settings.audio_sample_rate;
    // A frame shorter than chunk gets the band for its own length.
    FftBand band{state_.fft_low_idx.load(), state_.fft_high_idx.load()};
    // The cached band fits frames of exactly the chunk size, so a frame of another length
    // recomputes it.
    if (frame_.size() != static_cast<std::size_t>(rt_.chunk.load())) {
        band = fft_band_indices(rate, frame_.size());
    }
    double freq = estimator_.estimate(frame_, rate, settings.tone_offset, band);
    state_.freq = freq;
    LOG_INFO("{} {} {}", util::format_decimal(freq), level, util::format_decimal(rt_.clock.now()));
    state_.detection_buffer.append(freq);

    const auto slots = state_.detection_buffer.snapshot();
    match_tone_sets(slots);

    if (settings.unknown_tone_detection_enabled && hooks_.unknown_tone_handoff) {
        hooks_.unknown_tone_handoff(slots, app::frame_time(rate));
    }
}

// Collects every active abTone or longTone set whose pattern matches. Each match is reported, not
// just the first.
void DetectionLoop::match_tone_sets(const DetectionBuffer::Slots& slots) {
    // Copies taken under the lock; the handling starts after it is released.
    std::vector<app::ToneRecord> found;
    rt_.tone_table.with_records([&](const std::vector<app::ToneRecord>& records) {
        for (const auto& r : records) {
            if (!r.Active || (r.toneType != "abTone" && r.toneType != "longTone")) continue;
            if (pattern_matches(slots, r.toneArray, r.toneTolerance)) found.push_back(r);
        }
    });
    for (auto& r : found) {
        std::string message = r.description + " Tone Set Found";
        // Reporting happens outside the tone table's lock, so a slow handler does not block other
        // readers.
        state_.reporter.tone_detected(message, std::move(r));
    }
}

void DetectionLoop::emit_live_values() {
    double now = rt_.clock.now();
    if (now - last_emit_ <= kEmitPeriod) return;
    double freq = state_.freq.load();
    // Rounded to 0.1 Hz, so 1234.56 shows as 1234.6. A zero or negative frequency shows as "0".
    std::string frequency = freq > 0 ? util::format_decimal(std::round(freq * 10.0) / 10.0) : "0";
    try {
        rt_.emit("audio_data", fmt::format("{{\"frequency\": {}, \"audio_level\": {}}}", frequency,
                                           state_.max_audio_level.load()));
        // Advanced only on success, so a failed emit is retried on the next pass.
        last_emit_ = now;
    } catch (const std::exception& e) {
        LOG_DEBUG("Socket.IO emit error: {}", e.what());
    }
}

// Each stop step runs even if an earlier one throws. end_process runs last and is not guarded.
void DetectionLoop::finish() {
    LOG_INFO("Shutting down gracefully...");
    call_ignoring_failures(hooks_.stop_hotplug_listener);
    call_ignoring_failures(hooks_.stop_network_source);
    call_ignoring_failures(hooks_.close_capture_stream);
    call_ignoring_failures(hooks_.stop_tray);
    if (hooks_.end_process) hooks_.end_process();
}

}  // namespace hk::detect
