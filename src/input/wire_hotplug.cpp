/*
 * Owns the topology refresh and the optional PulseAudio hot-plug listener, and gives the detection
 * loop three closures that call into one heap-held HotplugParts. The closures capture a raw
 * pointer, so the returned object must outlive every call of those hooks.
 */
#include "input/wire_hotplug.h"

#include "app/log.h"

namespace hk::input {

HotplugParts::HotplugParts(app::Runtime& rt, AudioInput& audio) : refresh(rt, audio), rt_(rt) {}

HotplugParts::~HotplugParts() {
    stop_listener();
}

void HotplugParts::start_listener() {
    // Returns early when the PulseAudio library was not loaded or a listener already runs, so a
    // second start never creates a second listener.
    if (!rt_.pulse_available || listener_) return;
    try {
        listener_ = start_pulse_hotplug_listener(PulseApi::load(), refresh, process_log_fn());
        if (listener_) {
            LOG_INFO("PulseAudio hotplug listener started");
        } else {
            LOG_INFO("No PulseAudio server answered - audio devices are refreshed only on request");
        }
    } catch (const std::exception& e) {
        LOG_WARNING("Could not start PulseAudio hotplug listener: {}", e.what());
        // A listener left half-made by a throw is dropped, so a later start can try again.
        listener_.reset();
    }
}

void HotplugParts::stop_listener() {
    if (!listener_) return;
    try {
        listener_->stop();
    } catch (const std::exception& e) {
        LOG_DEBUG("Error stopping PulseAudio hotplug listener: {}", e.what());
    }
    // Reset even when stop() threw, so the destructor and later starts see no listener.
    listener_.reset();
}

std::unique_ptr<HotplugParts> wire_hotplug(app::Runtime& rt, AudioInput& audio,
                                           std::function<void()>& process_pending_refresh,
                                           std::function<void()>& start_listener,
                                           std::function<void()>& stop_listener) {
    auto parts = std::make_unique<HotplugParts>(rt, audio);
    register_refresh_devices_route(rt, parts->refresh);
    // The object sits on the heap, so this pointer stays valid when the unique_ptr is moved to the
    // caller.
    HotplugParts* p = parts.get();
    process_pending_refresh = [p] { p->refresh.process_pending_audio_topology_refresh(); };
    start_listener = [p] { p->start_listener(); };
    stop_listener = [p] { p->stop_listener(); };
    return parts;
}

}  // namespace hk::input
