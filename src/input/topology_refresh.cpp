/*
 * Runs audio topology refreshes and collects hotplug signals for them.
 * perform_audio_topology_refresh holds the audio input's topology mutex throughout: it raises
 * device_refresh_in_progress, pauses, rebuilds the devices, and reopens the capture stream unless
 * UDP audio is selected. Any exception becomes the error text of its RefreshOutcome. Listener
 * threads add origins to a bounded queue with signal(), and the detection loop drains it, keeps
 * only the newest origin and runs a single refresh once no alert is active.
 */
#include "input/topology_refresh.h"

#include <stdexcept>

#include "app/log.h"
#include "util/text.h"

namespace hk::input {

namespace {

// The names as the log shows a list: ['a', 'b'].
std::string name_list(const DeviceList& list) {
    std::string out = "[";
    // A size above 1 means a name is already in, so separators go only between entries; an empty
    // list gives [].
    for (const auto& d : list) out += fmt::format("{}'{}'", out.size() > 1 ? ", " : "", d.name);
    return out + "]";
}

}  // namespace

const HotplugOrigin& pulse_hotplug_origin() {
    static const HotplugOrigin origin{"pulse_device_notification",
                                      "Audio devices refreshed (device change)."};
    return origin;
}

const HotplugOrigin& windows_hotplug_origin() {
    static const HotplugOrigin origin{"windows_mmdevice_notification",
                                      "Audio devices refreshed (Windows endpoint change)."};
    return origin;
}

TopologyRefresh::TopologyRefresh(app::Runtime& rt, AudioInput& audio) : rt_(rt), audio_(audio) {}

void TopologyRefresh::log_lists(std::string_view when) {
    auto inputs = audio_.input_devices();
    auto outputs = audio_.output_devices();
    LOG_INFO("{} refresh: {} input, {} output devices", when, inputs->size(), outputs->size());
    LOG_INFO("{} input devices: {}", when, name_list(*inputs));
    LOG_INFO("{} output devices: {}", when, name_list(*outputs));
}

RefreshOutcome TopologyRefresh::perform_audio_topology_refresh(std::string_view reason) {
    std::scoped_lock topology(audio_.topology_mutex());
    audio_.device_refresh_in_progress = true;
    // Lowered in every case, before the lock is released.
    struct Lower {
        AudioInput& audio;
        ~Lower() {
            audio.device_refresh_in_progress = false;
            LOG_INFO("Device refresh lock released \u2014 resuming main detection loop");
        }
    } lower{audio_};
    RefreshOutcome outcome;
    try {
        LOG_INFO("Audio topology refresh ({}): pausing main detection loop", reason);
        rt_.clock.sleep(kPauseSeconds);
        log_lists("BEFORE");
        audio_.setup_audio_devices();
        log_lists("AFTER");
        if (!rt_.settings.get()->udp_audio_enabled) {
            LOG_INFO("Restarting audio stream with refreshed device list...");
            audio_.start_audio_stream_safe();
            LOG_INFO("Audio stream restarted successfully after device refresh");
        } else {
            LOG_INFO("Skipping audio stream restart because UDP mode is selected");
        }
        LOG_INFO("Audio topology refresh completed ({})", reason);
        // A failed UI emit is only logged, so it cannot turn a completed refresh into a failure.
        try {
            rt_.emit("refresh_audio_device_ui", "{}");
        } catch (const std::exception& emit_e) {
            LOG_DEBUG("Socket.IO refresh_audio_device_ui emit: {}", emit_e.what());
        }
        outcome.success = true;
    } catch (const std::exception& e) {
        LOG_ERROR("Audio topology refresh failed ({}): {}", reason, e.what());
        LOG_EXCEPTION("Full exception details:", e);
        outcome.error = e.what();
    }
    return outcome;
}

bool TopologyRefresh::signal(const HotplugOrigin& origin) {
    {
        std::scoped_lock lock(queue_mutex_);
        if (queue_.size() < kQueueCapacity) {
            queue_.push_back(origin);
            return true;
        }
    }
    LOG_WARNING("Audio topology refresh queue full; dropping hotplug signal");
    return false;
}

void TopologyRefresh::process_pending_audio_topology_refresh() {
    {
        std::scoped_lock lock(queue_mutex_);
        if (!queue_.empty()) {
            // Several queued signals collapse into one refresh with the newest origin, which also
            // replaces an origin still deferred from an earlier pass.
            deferred_ = queue_.back();
            queue_.clear();
        }
    }
    if (!deferred_) return;
    // deferred_ stays set, so each later pass checks again until the alerts are over.
    if (audio_.has_active_alerts()) {
        LOG_DEBUG("Deferring automatic audio topology refresh until active alerts complete");
        return;
    }
    // Cleared before the refresh runs, so a failed refresh is not retried until a new signal
    // arrives.
    HotplugOrigin origin = std::move(*deferred_);
    deferred_.reset();
    RefreshOutcome outcome = perform_audio_topology_refresh(origin.reason);
    if (!outcome.success) {
        LOG_ERROR("Automatic audio topology refresh failed: {}", outcome.error.value_or("None"));
        return;
    }
    try {
        rt_.emit("status_line", "{\"message\": " + util::json_string(origin.status_message) + "}");
    } catch (const std::exception& emit_e) {
        LOG_DEBUG("Socket.IO status_line emit after topology refresh: {}", emit_e.what());
    }
}

}  // namespace hk::input
