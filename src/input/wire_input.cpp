/*
 * Builds the input subsystem as one heap object and registers its three start-up steps as closures
 * over that object's address.
 */
#include "input/wire_input.h"

namespace hk::input {

// Members are built in declaration order: audio takes the backend and pulse names, and
// frame_source takes audio and network, so each is constructed after what it uses.
InputParts::InputParts(app::Runtime& runtime)
    : backend(make_portaudio_backend()),
      pulse_names(runtime.pulse_available ? make_libpulse_names() : nullptr),
      audio(runtime, *backend, pulse_names.get()),
      network(runtime),
      frame_source(runtime, audio, network) {}

std::unique_ptr<InputParts> wire_input(app::Runtime& runtime, app::StartupHooks& startup) {
    auto parts = std::make_unique<InputParts>(runtime);
    InputParts* p = parts.get();
    startup.prepare_network_source = [p] { p->network.prepare_network_source(); };
    startup.setup_audio_devices = [p] { p->audio.resolve_devices_at_startup(); };
    startup.open_capture_stream = [p] { p->audio.start_audio_stream(); };
    return parts;
}

}  // namespace hk::input
