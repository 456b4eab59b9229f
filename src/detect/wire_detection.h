#pragma once

// The detection loop wired into start-up: its state, the five-tone and
// unknown-tone steps, and the loop's hooks into audio input and housekeeping.
// Later subsystems add their own loop hooks to `hooks` before start-up runs.

#include <memory>

#include "app/runtime.h"
#include "app/startup.h"
#include "app/tones.h"
#include "detect/detection_loop.h"
#include "detect/detection_state.h"
#include "detect/five_tone.h"
#include "detect/unknown_tones.h"
#include "input/wire_input.h"

namespace hk::detect {

struct DetectionParts {
    explicit DetectionParts(app::Runtime& runtime);

    DetectionState state;
    DetectionHooks hooks;  // copied into the loop when start-up builds it
    UnknownToneDetector unknown_tones;
    std::unique_ptr<FiveTone> five_tone;  // built at start-up
    std::unique_ptr<DetectionLoop> loop;  // built at start-up
};

// Fills the start-up steps of the five-tone decoder, the FFT band, the loop's
// timers and the hand-over to the loop.
std::unique_ptr<DetectionParts> wire_detection(app::Runtime& runtime, app::StartupHooks& startup,
                                               app::Tones& tones, input::InputParts& input);

}  // namespace hk::detect
