#pragma once

// Where an alert recording takes its audio: a subscription of its own to the
// network source when network input is on and the source is active, otherwise
// a full-duplex sound-card stream of its own (which can also play back).

#include <functional>
#include <memory>
#include <string>

#include "app/runtime.h"
#include "detect/alert.h"
#include "input/audio_input.h"
#include "input/network_input.h"

namespace hk::detect {

// For AlertServices::open_audio. Throws when an own stream cannot be opened.
std::function<std::unique_ptr<AlertAudioSource>(const std::string& description, bool playback)>
alert_audio_opener(app::Runtime& rt, input::AudioInput& audio, input::NetworkInput& network);

// For AlertServices::network_source_active.
std::function<bool()> network_source_activity(input::NetworkInput& network);

}  // namespace hk::detect
