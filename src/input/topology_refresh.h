#pragma once

// Device topology refresh: rebuilds the sound library's context and the device
// lists, re-resolves the selection by name and reopens the capture stream,
// while the frame source returns silence. It runs on request of the web
// interface, or after a device-change notification, which waits in a small
// queue until the detection loop takes it up and no alert is in progress.
//
// Threads: perform_audio_topology_refresh runs on a web request thread or the
// detection-loop thread, under audio_topology_refresh_lock (the audio input's
// topology mutex) for its whole duration. signal() is called by a listener
// thread; the deferred flag is touched only by the detection-loop thread.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime.h"
#include "input/audio_input.h"

namespace hk::input {

struct RefreshOutcome {
    bool success = false;
    std::optional<std::string> error;  // the failure's text
};

// Where an automatic refresh comes from: the reason logged and the status
// line shown after it succeeded.
struct HotplugOrigin {
    std::string reason;
    std::string status_message;
};

// PulseAudio (or a PulseAudio-compatible server) reported a source or sink
// that came or went.
const HotplugOrigin& pulse_hotplug_origin();
// The operating system reported a change of audio endpoints (Windows).
const HotplugOrigin& windows_hotplug_origin();

class TopologyRefresh {
  public:
    // audio_topology_refresh_queue's capacity.
    static constexpr std::size_t kQueueCapacity = 8;
    // Lets a read that is about to start see the raised flag first.
    static constexpr double kPauseSeconds = 0.1;

    TopologyRefresh(app::Runtime& rt, AudioInput& audio);

    // Never throws; emits "refresh_audio_device_ui" on success.
    RefreshOutcome perform_audio_topology_refresh(std::string_view reason = "manual");

    // Detection-loop thread, first thing each pass: queued signals lead to one
    // refresh, deferred while an alert is in progress.
    void process_pending_audio_topology_refresh();

    // Any thread: queues one signal without waiting. False, with a warning,
    // when the queue is full (the queued signals already cause a refresh).
    bool signal(const HotplugOrigin& origin);

    AudioInput& audio() { return audio_; }

  private:
    void log_lists(std::string_view when);

    app::Runtime& rt_;
    AudioInput& audio_;

    std::mutex queue_mutex_;  // guards queue_
    std::deque<HotplugOrigin> queue_;

    // deferred_audio_topology_refresh, with the origin of its newest signal.
    std::optional<HotplugOrigin> deferred_;
};

}  // namespace hk::input
