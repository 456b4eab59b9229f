// The recording thread of an alert: waits for the tones to end and for voice,
// records for the tone set's minimum time, extends while voice goes on,
// restarts when another page stacks in, then hands the audio to delivery.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "app/log.h"
#include "app/startup.h"
#include "detect/alert.h"
#include "detect/alert_events.h"
#include "detect/alert_files.h"
#include "detect/template_tags.h"
#include "util/process.h"
#include "util/text.h"

namespace hk::detect {

// Per-recording values fixed when the recording starts: a settings snapshot, the audio source, and
// the chunk size, rate and frame timing derived from them. The defaults apply only until
// start_recording fills them in.
struct Alert::RecordingState {
    std::shared_ptr<const app::Settings> settings;
    std::unique_ptr<AlertAudioSource> source;
    int chunk = 2048;
    int sample_rate = 11025;
    double frame_time = 0.0;
    double fps = 0.0;
    int reads = 0;  // network reads, for the periodic check line
    std::string channel = "mono";
};

namespace {

// Largest signed sample, so a frame of only negative samples reports a negative peak.
// wait_for_voice compares this value with the threshold.
int max_sample(const std::vector<int16_t>& frame) {
    if (frame.empty()) return 0;
    return *std::max_element(frame.begin(), frame.end());
}

// Peak magnitude, used by the recording loop's voice/quiet test. Each sample is widened to int
// before abs, so -32768 gives 32768.
int max_abs_sample(const std::vector<int16_t>& frame) {
    int peak = 0;
    for (int16_t s : frame) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return peak;
}

std::string now_text(app::Clock& clock) { return format_alert_time(clock.now()); }

}  // namespace

// Reads one chunk. For "left" or "right" it keeps every second sample, starting at index 0 or 1;
// any other channel value returns the read unchanged. With no source it returns a chunk of zeros,
// so callers loop on silence. Only network read errors become zeros; a sound-card read that throws
// reaches the caller.
std::vector<int16_t> Alert::alertrecord(RecordingState& st) {
    std::vector<int16_t> raw;
    if (!st.source) {
        LOG_ERROR("No audio stream available for alert recording");
        return std::vector<int16_t>(static_cast<size_t>(st.chunk), 0);
    }
    if (st.source->is_network()) {
        try {
            raw = st.source->read(st.chunk);
        } catch (const std::exception& e) {
            LOG_ERROR("Error reading from UDP subscription during recording: {}", e.what());
            raw.assign(static_cast<size_t>(st.chunk), 0);
        }
        // The post-increment makes reads 0, 25, 50 and so on log a check line.
        if (st.reads++ % 25 == 0) {
            int lo = raw.empty() ? 0 : *std::min_element(raw.begin(), raw.end());
            int hi = raw.empty() ? 0 : *std::max_element(raw.begin(), raw.end());
            LOG_INFO("Alert recording UDP audio check: UDP data: len={}, max_level={}, min={}, max={}",
                     raw.size(), max_abs_sample(raw), lo, hi);
        }
    } else {
        raw = st.source->read(st.chunk);
    }
    if (st.channel == "left" || st.channel == "right") {
        std::vector<int16_t> one;
        one.reserve(raw.size() / 2 + 1);
        // For example, {L0, R0, L1, R1} becomes {L0, L1} for "left" and {R0, R1} for "right".
        for (size_t i = st.channel == "left" ? 0 : 1; i < raw.size(); i += 2) one.push_back(raw[i]);
        return one;
    }
    return raw;
}

// Reads and discards chunks for at least recordDelay seconds. It then keeps reading while the
// manager still hears the tone, for at most 3 s more, before moving on.
void Alert::wait_for_tone_end(const app::ToneRecord& record, RecordingState& st, const std::string& reason) {
    auto& clock = manager_.runtime_.clock;
    double start = clock.now();
    LOG_INFO("Delay timer for {} recording: {} {}", reason, record.description, now_text(clock));
    LOG_INFO("Waiting {}s minimum delay...", util::format_decimal(record.recordDelay));
    while (clock.now() - start < record.recordDelay) alertrecord(st);
    double wait_start = clock.now();
    while (manager_.is_tone_still_present(record)) {
        // The 3 s cap stops a tone that never ends from holding up the recording.
        if (clock.now() - wait_start > 3.0) {
            LOG_WARNING("Tone still present after {}s - proceeding anyway", 3);
            break;
        }
        LOG_INFO("Tone still present - waiting for it to end: {}", record.description);
        alertrecord(st);
    }
    LOG_INFO("Delay complete for {} recording: {} (total: {:.1f}s) {}", reason, record.description,
             clock.now() - start, now_text(clock));
}

// Reads until a frame's highest sample exceeds the threshold or the counter reaches 50. With the
// fast flag, a frame whose peak is exactly 0 counts 4, so a silent network feed gives up after 13
// frames (12×4 = 48, then 52) instead of 50. The caller logs the counter plus one.
int Alert::wait_for_voice(RecordingState& st, bool fast_on_silent_network) {
    int counter = 0;
    while (counter < 50) {
        auto frame = alertrecord(st);
        int level = max_sample(frame);
        if (level > st.settings->audio_threshold) {
            LOG_INFO("threshold exceeded");
            break;
        }
        counter += (fast_on_silent_network && level == 0) ? 4 : 1;
    }
    return counter;
}

// pager_groups_ is read under the manager's alert list lock and must not be empty.
app::PageKey Alert::first_page_key() const {
    std::scoped_lock lock(manager_.alert_list_lock_);
    return page_key(pager_groups_.front());
}

void Alert::publish_recording_ended(const std::string& state, double duration) {
    auto& rt = manager_.runtime_;
    auto first = first_page_key();
    auto e = alert_event(rt, app::EventType::RecordingEnded, first, first);
    e.state = state;
    e.duration = duration;
    rt.events.publish(e);
}

// Clears the shared token only if this alert holds it, so another alert's playback is left alone.
void Alert::release_playback_token(const std::string& description) {
    std::scoped_lock lock(manager_.playback_token_lock_);
    if (manager_.playback_token_ == description) manager_.playback_token_.clear();
}

// Thread entry for a recording. It fills RecordingState, opens the source, and records and hands
// off. Any exception ends the recording as "failed": recording stops, the token is released, and
// the event is published. On every path the source is then closed and the alert is removed from
// the manager's list.
void Alert::start_recording(app::ToneRecord record) {
    RecordingState st;
    auto& rt = manager_.runtime_;
    const auto& sv = manager_.services_;
    try {
        st.settings = rt.settings.get();
        st.sample_rate = static_cast<int>(st.settings->audio_sample_rate);
        st.chunk = rt.chunk.load();
        // For example, a chunk of 2048 at 11025 Hz gives frames of about 0.186 s, or about 5.38
        // frames per second.
        st.frame_time = static_cast<double>(st.chunk) / st.sample_rate;
        st.fps = 1.0 / st.frame_time;
        st.channel = st.settings->audio_channel;
        if (sv.open_audio) st.source = sv.open_audio(record.description, playback_during_record.load());
        if (st.source && st.source->is_network()) {
            LOG_INFO("Using UDP audio source for alert recording: {}", record.description);
        }
        if (st.source) st.source->flush();
        record_and_hand_off(record, st);
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in start_recording", e);
        is_recording = false;
        release_playback_token(record.description);
        publish_recording_ended("failed", 0.0);
    }
    // Closing the source gives up a network subscription or an own stream.
    try {
        // Resetting an already-closed source does nothing. Errors from closing are swallowed so
        // that the alert is still removed.
        st.source.reset();
    } catch (...) {
    }
    manager_.remove_from_alert_list(*this);
}

void Alert::record_and_hand_off(const app::ToneRecord& record, RecordingState& st) {
    auto& rt = manager_.runtime_;
    const auto& sv = manager_.services_;
    const double threshold = st.settings->audio_threshold;
    const std::string threshold_text = st.settings->audio_threshold_integral
                                           ? std::to_string(static_cast<long long>(threshold))
                                           : util::format_decimal(threshold);
    LOG_INFO("Processing tone '{}' with recordSeconds={}", record.description,
             util::format_decimal(record.recordSeconds));
    LOG_INFO("Recording parameters: record_seconds={}s, release_time={}s, audio_threshold={}",
             util::format_decimal(record.recordSeconds), util::format_decimal(record.releaseTime), threshold_text);

    wait_for_tone_end(record, st, "initial");

    LOG_INFO("waiting for audio {} {}", record.description, now_text(rt.clock));
    LOG_INFO("threshold value: {}", threshold_text);
    bool network = st.settings->udp_audio_enabled != 0;
    // Only this first wait counts silent network frames fast. The restart wait below does not.
    int counter = wait_for_voice(st, network);
    LOG_INFO("threshold check completed after {} iterations - proceeding to recording phase", counter + 1);

    is_recording = true;
    LOG_INFO("recording audio {} {}", record.description, now_text(rt.clock));
    {
        auto first = first_page_key();
        rt.events.publish(alert_event(rt, app::EventType::RecordingStarted, first, first));
    }

    const double fps = st.fps;
    // fps_int is whole frames per second, at least 1, and logs quiet runs about once a second.
    // progress_every logs roughly every 5 s.
    const int fps_int = std::max(1, static_cast<int>(fps));
    const int progress_every = std::max(1, static_cast<int>(5 * fps));
    // With recordSeconds 30 at 5.38 fps, iterations is 161. Because the test below is i <=
    // iterations, the minimum period is 162 frames.
    long long iterations = static_cast<long long>(fps * record.recordSeconds);
    // Both limits are in frames. For example, a releaseTime of 5 s at 5.38 fps is 26.9 frames.
    const double max_quiet_iterations = record.releaseTime * fps;
    const double max_vox_iterations = st.settings->max_vox_extend_seconds * fps;
    long long i = 0;
    long long quiet_samples = 0;
    long long total_vox_samples = 0;
    std::vector<int16_t> recording;

    // After the minimum, recording continues only while the quiet run is under releaseTime and
    // voiced frames are under max_vox_extend_seconds. Voiced frames are counted over the whole
    // recording, not only the extension.
    while (i <= iterations || (quiet_samples < max_quiet_iterations && total_vox_samples < max_vox_iterations)) {
        // Checked before every read, so an abort loses at most the current frame's wait.
        if (redundant_abort_requested) {
            LOG_INFO("Redundant duplicate detected - aborting recording for {}", record.description);
            abort_for_redundant(record);
            return;
        }
        auto frame = alertrecord(st);
        recording.insert(recording.end(), frame.begin(), frame.end());

        // Plays only when the token is free or already held by this description, then claims it,
        // under the token lock. Playback errors are ignored so recording goes on.
        if (playback_during_record && st.source && st.source->can_play()) {
            std::scoped_lock lock(manager_.playback_token_lock_);
            auto& token = manager_.playback_token_;
            if (token.empty() || token == record.description) {
                try {
                    st.source->play(frame);
                } catch (...) {
                }
                token = record.description;
            }
        }

        // A stacked page discards everything recorded so far, including the frame just read, and
        // restarts the minimum period and both counters. The kept audio therefore begins after the
        // stacked tone's wait. The clearing happens even when take_restart_record yields nothing.
        if (restart_recording) {
            LOG_INFO("found a new tone to add to an existing alert thread - extending recording");
            if (auto stacked = take_restart_record()) {
                LOG_INFO("Waiting for stacked tone to finish before restarting recording");
                wait_for_tone_end(*stacked, st, "restart");
                LOG_INFO("waiting for audio {} {}", stacked->description, now_text(rt.clock));
                LOG_INFO("threshold value: {}", threshold_text);
                wait_for_voice(st, false);
            }
            recording.clear();
            iterations = static_cast<long long>(fps * record.recordSeconds);
            restart_recording = false;
            i = 0;
            quiet_samples = 0;
            total_vox_samples = 0;
        }

        // Uses peak magnitude, unlike wait_for_voice, which uses the highest signed sample.
        int level = max_abs_sample(frame);
        if (level > threshold) {
            if (quiet_samples > 0) {
                LOG_INFO("Recording: audio detected after {:.1f}s quiet (level={}, threshold={})",
                         static_cast<double>(quiet_samples) * st.frame_time, level, threshold_text);
            }
            quiet_samples = 0;
            ++total_vox_samples;
        } else {
            bool was_zero = quiet_samples == 0;
            ++quiet_samples;
            if (was_zero || quiet_samples % fps_int == 0) {
                LOG_INFO("Recording: silence detected (level={}, threshold={}), quiet for {:.1f}s/{}s", level,
                         threshold_text, static_cast<double>(quiet_samples) * st.frame_time,
                         util::format_decimal(record.releaseTime));
            }
        }
        // Logs every progress_every frames and at each whole second of a quiet run. The network
        // state is shown only if the hook exists and reports activity.
        if (i % progress_every == 0 || (quiet_samples > 0 && quiet_samples % fps_int == 0)) {
            bool active = sv.network_source_active && sv.network_source_active();
            LOG_INFO("Recording progress: {:.1f}s elapsed, quiet_samples={}/{:.0f}, release_time={}s, {}",
                     static_cast<double>(i) * st.frame_time, quiet_samples, max_quiet_iterations,
                     util::format_decimal(record.releaseTime), active ? "UDP Active" : "UDP Inactive");
        }
        ++i;
    }

    double elapsed = static_cast<double>(i) * st.frame_time;
    // Bytes divided by 2 bytes per sample times the rate, which is simply samples divided by rate.
    double duration = static_cast<double>(recording.size() * 2) / (2.0 * st.sample_rate);
    LOG_INFO("Recording ended after {:.1f}s (min_record_time={}s)", elapsed,
             util::format_decimal(record.recordSeconds));
    LOG_INFO("Actual audio duration: {:.2f}s ({} bytes of audio data)", duration, recording.size() * 2);
    // elapsed counts frames at the nominal frame time, while duration counts the samples kept.
    // Frames that are short, split to one channel, or discarded by a restart make the two differ.
    if (std::abs(duration - elapsed) > 1.0) {
        LOG_WARNING("Duration mismatch: expected {:.1f}s but got {:.2f}s (diff: {:.2f}s)", elapsed, duration,
                    std::abs(duration - elapsed));
    }
    double quiet_seconds = static_cast<double>(quiet_samples) * st.frame_time;
    // The reasons are tested in order: silence first, then the VOX cap, then a plain end at the
    // minimum.
    if (i < iterations) {
        LOG_INFO("Recording ended during minimum record period - this should not happen!");
    } else if (quiet_samples > max_quiet_iterations) {
        LOG_INFO("Recording ended due to silence: quiet for {:.1f}s > release_time {}s", quiet_seconds,
                 util::format_decimal(record.releaseTime));
    } else if (total_vox_samples >= max_vox_iterations) {
        LOG_INFO("Recording ended due to max VOX extend time: {:.1f}s >= {}s",
                 static_cast<double>(total_vox_samples) * st.frame_time,
                 util::format_decimal(st.settings->max_vox_extend_seconds));
    } else if (i >= iterations) {
        LOG_INFO("Recording ended at the minimum record period - no VOX extension due to release time");
    } else {
        LOG_WARNING("Recording ended for unknown reason - this should not happen!");
    }

    // The source is closed before the hand-off, so encoding and delivery do not hold the stream or
    // network subscription.
    st.source.reset();
    is_recording = false;
    release_playback_token(record.description);
    publish_recording_ended("completed", duration);

    // The manager supplies the groups to deliver. hand_off expects at least one.
    hand_off(recording, manager_.take_groups_for_hand_off(*this));
}

// Ends a recording because a duplicate is redundant: it publishes "aborted" and leaves the alert
// list. For a known tone it then schedules a tone reset.
void Alert::abort_for_redundant(const app::ToneRecord& record) {
    const auto& sv = manager_.services_;
    is_recording = false;
    release_playback_token(record.description);
    publish_recording_ended("aborted", 0.0);
    manager_.remove_from_alert_list(*this);
    // Unknown tones get no reset.
    if (record.unknown_tone) return;
    try {
        auto current = sv.get_tone_record ? sv.get_tone_record(record.description) : std::nullopt;
        double ignore_after = current ? current->ignoreAfter : record.ignoreAfter;
        double delay = sv.redundancy ? sv.redundancy().redundant_delay : 0.0;
        // The delay prefers the current record's ignoreAfter. For example, ignoreAfter 60 with
        // redundant_delay 15 waits 45 s; a negative result is raised to 0.
        double seconds = std::max(ignore_after - delay, 0.0);
        std::string description = record.description;
        if (sv.reset_tones) {
            // The task keeps a reference to the manager's services, so they must outlive it. The
            // seconds and description are copied.
            manager_.spawn([&sv, seconds, description] { sv.reset_tones(seconds, description); });
        }
        LOG_INFO("Scheduled redundant tone reset for '{}' after {} seconds (recording aborted)", record.description,
                 util::format_decimal(seconds));
    } catch (const std::exception& e) {
        LOG_WARNING("Error scheduling redundant tone reset: {}", e.what());
    }
}

}  // namespace hk::detect
