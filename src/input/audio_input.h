#pragma once

// The sound-card side of audio input: the sound library's shared context, the
// device lists with their PulseAudio expansion, the selected devices, the
// capture stream of the detection loop and the run-time device switch.
//
// Locking: `stream_mutex_` is held for every read of the capture stream and
// for every close, open or replacement of it (and of the shared context), so
// a switch or refresh from a web thread waits for a running read and never
// closes a stream under it. PULSE_SOURCE/PULSE_SINK are changed only through
// PulseRouting. Order: stream_mutex_ before the PulseAudio routing lock.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime.h"
#include "input/audio_backend.h"
#include "input/device_list.h"
#include "input/pulse_names.h"

namespace hk::input {

// A full-duplex stream of the alert recorder, with the devices it was opened on.
struct RecordingStream {
    std::unique_ptr<AudioStream> stream;
    int channels = 1;
    int input_device = 0;
    int output_device = 0;
    std::optional<std::string> input_name;
    std::optional<std::string> output_name;
};

class AudioInput {
public:
    // `pulse` may be null (no PulseAudio client library).
    AudioInput(app::Runtime& rt, AudioBackend& backend, PulseNames* pulse);
    ~AudioInput();
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;

    // ---- Devices ------------------------------------------------------------

    // Rebuilds both lists on a new context (closing the capture stream and
    // terminating the old context first, then a 1.5 s settle) and re-resolves
    // the selected indices by name. Never throws.
    void setup_audio_devices();
    std::vector<PulseDevice> get_pulse_sources();
    // Sinks whose description lacks "Monitor".
    std::vector<PulseDevice> get_pulse_sinks();
    // Resolution on the current list of `device_type` ("input" or "output").
    ResolvedDevice get_configured_audio_device_index(const std::optional<std::string>& device_name,
                                                     std::optional<long long> device_index,
                                                     std::string_view device_type = "input");
    // Start-up: enumerate, resolve the configured devices, store changed
    // names; without a usable device switch to network input.
    void resolve_devices_at_startup();
    // Run-time switch with a device test on a context of its own; on failure
    // the previous device is restored (and reopened) and the failure rethrown.
    bool safe_device_switch(const std::string& device_type, const std::string& device_name);

    std::shared_ptr<const DeviceList> input_devices() const { return input_devices_.load(); }
    std::shared_ptr<const DeviceList> output_devices() const { return output_devices_.load(); }

    // audio_topology_refresh_lock: held by a device switch and by a topology
    // refresh for their whole duration, so that they never overlap.
    std::mutex& topology_mutex() { return topology_mutex_; }

    // True while an alert is in progress; false on any failure of the hook.
    bool has_active_alerts() const;
    // Filled by the alerts subsystem at start-up; until then nothing is active.
    void set_active_alerts_hook(std::function<bool()> hook) { active_alerts_hook_ = std::move(hook); }

    // Raised by a device topology refresh for its whole duration; the frame
    // source then returns silence without touching the capture stream.
    std::atomic<bool> device_refresh_in_progress{false};

    // ---- Capture stream -------------------------------------------------------

    // Opens the capture stream on the current selection (input only, 16-bit,
    // `chunk` frames per buffer). Logs and rethrows a failure; the previous
    // stream then stays.
    void start_audio_stream_safe();
    // The start-up open: a failure ends the process (status 0).
    void start_audio_stream();
    // Stops, closes and drops the capture stream; failures are ignored.
    void close_capture_stream();
    bool has_capture_stream() const;
    // The sound-card branch of the frame source: one read of `chunk` frames,
    // reopening a missing stream first; faults become silence and warnings.
    std::vector<int16_t> record_sound_card(int chunk, std::string_view channel);
    // Shutdown: closes the capture stream and terminates the shared context.
    void shutdown();

    // ---- Alert recorder ---------------------------------------------------------

    // A full-duplex stream (input and output, 16-bit, 2 channels for "left" or
    // "right", `audio_sample_rate`, `chunk` frames per buffer) on the selected
    // devices, re-resolved by name first (on failure the cached indices, with
    // a warning), opened under the PulseAudio routing of the selection.
    // Throws AudioError when it cannot be opened.
    RecordingStream open_recording_stream();

    // How the process ends when the start-up open fails; tests replace it.
    std::function<void(int)> exit_process;

private:
    void open_locked();
    void close_locked();
    std::shared_ptr<AudioContext> context_locked();
    void refresh_selection_after_scan();
    // Both selected devices again by name (input first); throws when either fails.
    void resolve_by_name(const app::Settings& s, std::optional<long long>& in_index,
                         std::optional<long long>& out_index);
    void enumerate(AudioContext& context, DeviceList& inputs, DeviceList& outputs);
    void expand_pulse(DeviceList& list, bool input);
    void test_device(const std::string& device_type, const std::string& device_name, int id);
    void emit_status_line(const std::string& message);

    app::Runtime& rt_;
    AudioBackend& backend_;
    PulseNames* pulse_;
    std::function<bool()> active_alerts_hook_;

    std::atomic<std::shared_ptr<const DeviceList>> input_devices_;
    std::atomic<std::shared_ptr<const DeviceList>> output_devices_;

    mutable std::mutex stream_mutex_;  // guards context_ and stream_, held across reads
    std::shared_ptr<AudioContext> context_;
    std::unique_ptr<AudioStream> stream_;

    std::mutex topology_mutex_;  // audio_topology_refresh_lock: switches and refreshes one at a time
};

// The text "None" for an index that has none, as the log lines show it.
std::string index_text(const std::optional<long long>& index);

}  // namespace hk::input
