/*
 * Creates the detection parts and fills the loop's hooks and the startup steps with lambdas over
 * raw pointers to the runtime, tones, input and the new parts, so all of them must outlive the
 * loop. The hooks are set at once. The five-tone detector, the FFT bands and the loop are made
 * only when startup calls init_five_tone, compute_fft_bands and init_detection_timers. hand_over
 * starts the loop through d->loop, so init_detection_timers must have run before it.
 */
#include "detect/wire_detection.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/housekeeping.h"
#include "app/log.h"
#include "detect/tone_table_walk.h"

namespace hk::detect {

DetectionParts::DetectionParts(app::Runtime& runtime)
    : state(runtime), unknown_tones(tone_table_walk(runtime.tone_table)) {}

std::unique_ptr<DetectionParts> wire_detection(app::Runtime& runtime, app::StartupHooks& startup,
                                               app::Tones& tones, input::InputParts& input) {
    auto parts = std::make_unique<DetectionParts>(runtime);
    DetectionParts* d = parts.get();
    input::InputParts* in = &input;
    app::Tones* t = &tones;
    app::Runtime* rt = &runtime;

    DetectionHooks& hooks = d->hooks;
    hooks.start_network_source = [in] { in->network.start_source(); };
    hooks.stop_network_source = [in] {
        // The main frame subscription is dropped before the network source stops.
        in->frame_source.unsubscribe_main();
        in->network.stop_at_shutdown();
    };
    hooks.close_capture_stream = [in] { in->audio.shutdown(); };
    hooks.refresh_tones = [t] { t->updatetones(); };
    hooks.delete_old_files = [rt] { app::delete_old_files(rt->clock.now()); };
    hooks.write_heartbeat = [](double now) {
        app::write_heartbeat(app::Logging::instance().logfiles_dir(), now);
    };
    // std::_Exit skips atexit handlers and static destructors and does not flush streams, hence
    // the explicit flush of std::cout first.
    hooks.end_process = [] {
        std::cout.flush();
        // Other threads (deliveries, recordings, web clients) are not waited for.
        std::_Exit(0);
    };
    // Unknown-tone hooks are set right away, before any startup step runs.
    d->unknown_tones.wire(hooks, runtime, d->state.reporter);
#ifdef HARKWELL_TEST_HOOKS
    // Test builds only: the loop hangs while this file exists, as a stuck
    // device read would, for the health and watchdog tests.
    if (const char* stall = std::getenv("HARKWELL_TEST_STALL_FILE")) {
        // Polls every 20 ms until the file is gone.
        hooks.before_pass = [file = std::filesystem::path(stall)] {
            while (std::filesystem::exists(file))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
    }
#endif

    startup.init_five_tone = [rt, d] {
        // Five-tone detections go through the same reporter as unknown tones.
        d->five_tone = std::make_unique<FiveTone>(
            *rt, tone_table_walk(rt->tone_table), [d](std::string message, app::ToneRecord record) {
                d->state.reporter.tone_detected(message, std::move(record));
            });
        d->five_tone->wire(d->hooks);
    };
    startup.compute_fft_bands = [rt, d] {
        // Bands follow the sample rate in the settings at the time this step runs, together with
        // the runtime's chunk.
        d->state.compute_fft_bands(rt->settings.get()->audio_sample_rate, rt->chunk);
    };
    startup.init_detection_timers = [rt, d, in] {
        d->loop = std::make_unique<DetectionLoop>(*rt, d->state, in->frame_source, d->hooks);
        // Timers start from the clock's current time.
        d->loop->init_timers(rt->clock.now());
    };
    startup.hand_over = [d] { d->loop->start(); };
    return parts;
}

}  // namespace hk::detect
