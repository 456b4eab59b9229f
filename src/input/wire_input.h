#pragma once

// Audio input wired into start-up: the sound card, the network source and the
// frame source the detection loop reads.

#include <memory>

#include "app/runtime.h"
#include "app/startup.h"
#include "input/audio_backend.h"
#include "input/audio_input.h"
#include "input/capture_frame_source.h"
#include "input/network_input.h"
#include "input/pulse_names.h"

namespace hk::input {

struct InputParts {
    explicit InputParts(app::Runtime& runtime);

    std::unique_ptr<AudioBackend> backend;
    std::unique_ptr<PulseNames> pulse_names;  // null without PulseAudio
    AudioInput audio;
    NetworkInput network;
    CaptureFrameSource frame_source;
};

// Fills the start-up steps of the network source, the device resolution and
// the capture stream.
std::unique_ptr<InputParts> wire_input(app::Runtime& runtime, app::StartupHooks& startup);

}  // namespace hk::input
