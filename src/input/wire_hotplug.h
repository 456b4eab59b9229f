#pragma once

// Device topology refresh wired into the program: the POST /api/refresh_devices
// route, the detection loop's pending-refresh step and the hot-plug listener
// that the loop starts and stops.

#include <functional>
#include <memory>

#include "app/runtime.h"
#include "input/audio_input.h"
#include "input/hotplug_listener.h"
#include "input/topology_refresh.h"

namespace hk::input {

class HotplugParts {
  public:
    HotplugParts(app::Runtime& rt, AudioInput& audio);
    ~HotplugParts();

    TopologyRefresh refresh;

    // The detection loop's start: the PulseAudio listener when the client
    // library is there and a server answers; otherwise only the manual refresh.
    void start_listener();
    // Shutdown; failures are logged at debug level.
    void stop_listener();

  private:
    app::Runtime& rt_;
    std::unique_ptr<HotplugListener> listener_;
};

// POST /api/refresh_devices on rt.routes.
void register_refresh_devices_route(app::Runtime& rt, TopologyRefresh& refresh);

// Registers the route and fills the three detection-loop hooks.
std::unique_ptr<HotplugParts> wire_hotplug(app::Runtime& rt, AudioInput& audio,
                                           std::function<void()>& process_pending_refresh,
                                           std::function<void()>& start_listener,
                                           std::function<void()>& stop_listener);

}  // namespace hk::input
