#pragma once

// The live frequency and level, and the squelch slider with the automatic
// threshold switch.

#include <functional>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "detect/detection_state.h"

namespace hk::web {

// Names of the sound-device lists, in list order.
struct DeviceNames {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// Registers the six routes on rt.routes. `device_names` gives the current
// device lists; unset: empty lists.
void register_level_routes(app::Runtime& rt, detect::DetectionState& state,
                           std::function<DeviceNames()> device_names);

}  // namespace hk::web
