#pragma once

// Brings the process up in its fixed order on the main thread. Steps that
// belong to other subsystems are hooks that main wires; a hook left empty is
// skipped.

#include <functional>
#include <string>

#include "app/runtime.h"
#include "app/tones.h"  // get_optimal_chunk_size

namespace hk::app {

struct StartupHooks {
    std::function<void()> create_web_app;          // web application, not started
    std::function<void()> init_shared_state;       // tone table, alert list, playback token ...
    std::function<void()> init_five_tone;          // code plans, "EIA" until the settings say
    std::function<void()> prepare_network_source;  // only when udp_audio_enabled
    std::function<void()> setup_audio_devices;     // enumerate and resolve, maybe fall back
    std::function<void()> read_redundancy_file;    // redundant.cfg and tracking files
    std::function<void()> load_tones;              // updatetones, synchronously
    std::function<void()> compute_fft_bands;       // for the fixed chunk
    std::function<void()> init_detection_timers;
    std::function<void()> open_capture_stream;     // sound card only; may end the process
    std::function<void()> hand_over;               // tray or detection loop; returns at shutdown
};

// The executable's file name decides the Zel endpoint: a name that, cut at its
// first ".", ends in "UAT" talks to the test endpoint.
std::string choose_zel_endpoint(const std::string& executable_name, const ServiceEndpoints& e);

// The first free port from `port` upwards (a refused connection means free);
// logs one line per port skipped.
long long probe_port(long long port);

bool load_pulse_library();

// Start-up from step 6 on (the command line has been parsed). Returns the exit
// status for main.
int start_up(Runtime& runtime, StartupHooks& hooks, const std::string& executable_name);

}  // namespace hk::app
