#pragma once

// The automatic half of the device topology refresh: a listener for the
// platform's device-change notifications. Each burst of notifications becomes
// one signal in the refresh queue, 0.45 s after its last notification; the
// detection loop takes it from there (TopologyRefresh).
//
// On Linux the listener is a PulseAudio client subscribed to source and sink
// events (PipeWire's PulseAudio server included). On Windows it would be the
// Core Audio endpoint listener, which this build does not contain.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "input/pulse_api.h"
#include "input/topology_refresh.h"

namespace hk::input {

class HotplugListener {
  public:
    // Quiet time after the last notification of a burst.
    static constexpr double kDebounceSeconds = 0.45;

    virtual ~HotplugListener() = default;
    // Ends the listener and cancels a pending debounce; returns once its
    // thread has ended (a connection attempt in progress takes at most 5 s).
    virtual void stop() = 0;
};

// A level name ("debug", "info", "warning", "error"; anything else is info)
// and a message, written to the process log.
using HotplugLog = std::function<void(std::string_view level, const std::string& message)>;
HotplugLog process_log_fn();

// Starts the PulseAudio listener when a server answers; null when the client
// library is missing (`api` null) or no server runs. Signals go to `refresh`.
std::unique_ptr<HotplugListener> start_pulse_hotplug_listener(std::shared_ptr<const PulseApi> api,
                                                              TopologyRefresh& refresh,
                                                              HotplugLog log_fn);

}  // namespace hk::input
