#pragma once

// The detection loop: one frame per pass from the frame source, its level
// against the squelch, its frequency into the detection buffer, the buffer
// against every active tone set's frame pattern, and the periodic work around
// it. The same code runs live and over a file with a virtual clock.

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "app/runtime.h"
#include "detect/detection_buffer.h"
#include "detect/detection_state.h"
#include "detect/frequency_estimator.h"
#include "input/frame_source.h"

namespace hk::detect {

// What the loop calls in other subsystems. Each is wired by main (or
// harkwell-scan) before start(); an unset hook is skipped.
struct DetectionHooks {
    // Loop start. Starting the network source throws on failure; the loop then
    // turns network input off for this run. A web server failure is logged.
    std::function<void()> start_network_source;
    std::function<void()> start_web_server;
    std::function<void()> start_hotplug_listener;

    // Each pass, first thing (harkwell-scan's reactivation timers).
    std::function<void()> before_pass;
    std::function<void()> process_pending_audio_topology_refresh;
    // Tone refresh every update_interval minutes, started on a detached thread
    // (updatetones), then the old-file sweep on the loop's thread.
    std::function<void()> refresh_tones;
    std::function<void()> delete_old_files;
    std::function<void(double now)> write_heartbeat;
    // Housekeeping every 300 s.
    std::function<void()> clear_stale_alerts;
    std::function<void()> clear_expired_unknown_detections;
    // Period of the redundancy check (redundant_down_alert_time * 0.33) when
    // redundant.cfg was read with file_access "ftp"; nothing otherwise.
    std::function<std::optional<double>()> redundancy_period;
    std::function<void()> redundant_HKW_check;  // on a detached thread
    // A frame above the threshold with unknown_tone_detection_enabled set: the
    // buffer (oldest first, this frame's slot newest) and the frame time.
    std::function<void(const DetectionBuffer::Slots& buffer, double frame_time)>
        unknown_tone_handoff;
    // Five-tone decoder: the frame's samples as read (never windowed: its
    // pieces run on from one frame to the next), its level and the sample
    // rate the pass reads it at.
    std::function<bool()> has_fivetone_groups;
    std::function<void(std::span<const float> frame, int level, long long sample_rate)>
        process_fivetone_audio_from_data;

    // Each pass that read a frame, last thing (the service manager's watchdog).
    std::function<void()> pass_completed;

    // Shutdown, in this order; failures are ignored.
    std::function<void()> stop_hotplug_listener;
    std::function<void()> stop_network_source;   // unsubscribe, stop, with their log lines
    std::function<void()> close_capture_stream;  // and terminate PortAudio
    std::function<void()> stop_tray;
    // Ends the process with status 0 without waiting for other threads. Unset:
    // start() returns.
    std::function<void()> end_process;
};

class DetectionLoop {
  public:
    static constexpr double kPause = 0.05;
    static constexpr double kFrameSeconds = 0.2;
    static constexpr double kWildcardDistance = 100000.0;
    static constexpr int kBelowThresholdLogLines = 3;
    static constexpr double kHeartbeatPeriod = 60.0;
    static constexpr double kHousekeepingPeriod = 300.0;
    static constexpr double kEmitPeriod = 0.2;
    static constexpr double kFivetoneProcessInterval = 0.02;
    // update_interval 0 would start a refresh thread on every pass.
    static constexpr double kMinUpdateIntervalMinutes = 1.0;

    DetectionLoop(app::Runtime& rt, DetectionState& state, input::FrameSource& source,
                  DetectionHooks hooks);

    // Runs until shutdown_requested, then shuts down in order; ends the process
    // through end_process.
    void start();

    // The three parts of start(), for tests that step pass by pass.
    void begin();
    void run_pass();
    void finish();

    // Start-up: the refresh, heartbeat and emission timers to now, the
    // redundancy and five-tone timers to 0.
    void init_timers(double now);

    // True when the newest slots agree with the pattern, position by position:
    // |1 - slot / entry| below the tolerance, or above the wildcard distance.
    static bool pattern_matches(const DetectionBuffer::Slots& slots,
                                const std::vector<double>& pattern, double tolerance);

  private:
    bool read_frame();
    bool recover(const std::exception& e);
    void analyse(const app::Settings& settings);
    void match_tone_sets(const DetectionBuffer::Slots& slots);
    void emit_live_values();

    app::Runtime& rt_;
    DetectionState& state_;
    input::FrameSource& source_;
    DetectionHooks hooks_;
    FrequencyEstimator estimator_;

    double last_tone_update_ = 0;
    double last_log_heartbeat_ = 0;
    double last_emit_ = 0;
    double last_redundant_update_ = 0;
    double last_fivetone_process_ = 0;
    double last_housekeeping_ = 0;
    int below_threshold_logged_ = 0;

    std::vector<float> frame_;  // the frame as the pass holds it
    std::vector<float> raw_frame_;  // the same as read, for the five-tone decoder
    bool have_frame_ = false;
    int level_ = 0;
    // The last frame's read waited at least the pause for its audio: the
    // source paces the loop, and the pause would only cost a wake-up.
    bool paced_by_source_ = false;
};

}  // namespace hk::detect
