#pragma once

// The audio-input routes: network audio status, settings and start/stop, and
// the input and output device switches.

#include "app/runtime.h"
#include "input/audio_input.h"
#include "input/network_input.h"

namespace hk::web {

// GET /api/udp_audio_status, POST /api/udp_audio_settings,
// POST /api/udp_audio_control, POST /api/audio_input_device,
// POST /api/audio_output_device, on rt.routes.
void register_audio_routes(app::Runtime& rt, input::AudioInput& audio, input::NetworkInput& network);

}  // namespace hk::web
