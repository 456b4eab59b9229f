// Harkwell: command line, then start-up hands over to the subsystems.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "app/clock.h"
#include "app/log.h"
#include "app/runtime.h"
#include "app/startup.h"
#include "app/housekeeping.h"
#include "app/task_pool.h"
#include "app/tones.h"
#include "deliver/alert_mailer.h"
#include "deliver/mail_transport.h"
#include "detect/alert.h"
#include "detect/alert_mail.h"
#include "detect/detection_loop.h"
#include "detect/detection_state.h"
#include "detect/alert_audio_input.h"
#include "detect/five_tone.h"
#include "detect/template_tags.h"
#include "detect/unknown_tones.h"
#include "input/audio_input.h"
#include "input/capture_frame_source.h"
#include "input/network_input.h"
#include "util/process.h"
#include "web/audio_routes.h"
#include "web/level_routes.h"
#include "web/mail_routes.h"
#include "web/web_server.h"

namespace {

constexpr const char* kUsage = "usage: harkwell [-h] [-c CONFIG] [--version]\n";

constexpr const char* kHelp =
    "usage: harkwell [-h] [-c CONFIG] [--version]\n"
    "\n"
    "Harkwell - Audio paging detection and distribution system\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  -c CONFIG, --config CONFIG\n"
    "                        Configuration file to use (default: config.cfg)\n"
    "  --version             Print version and exit\n"
    "\n"
    "Examples:\n"
    "  harkwell                              # Use default config.cfg\n"
    "  harkwell -c station1.cfg              # Use custom config file\n"
    "  harkwell --config /etc/hkw/main.cfg   # Use config from specific path\n";

// The one flag a signal handler may touch; it points into the runtime.
std::atomic<bool>* g_shutdown_flag = nullptr;

void on_signal(int) {
    if (g_shutdown_flag) g_shutdown_flag->store(true);
}

// What alerts need from the tone table, the detection loop and the child
// processes; delivery seams are added where their subsystems are wired.
hk::detect::AlertServices alert_services(hk::app::Runtime& runtime, hk::app::Tones& tones,
                                         hk::detect::DetectionState& detection) {
    hk::detect::AlertServices sv;
    sv.deactivate_tone = [&runtime](const std::string& d) { return runtime.tone_table.set_active(d, false); };
    sv.get_tone_record = [&runtime](const std::string& d) { return runtime.tone_table.get(d); };
    sv.reset_tones = [&tones](double seconds, const std::string& d) { tones.reset_tones(seconds, d); };
    sv.newest_frequency = [&detection] { return detection.detection_buffer.newest(); };
    sv.run_and_wait = [](const std::vector<std::string>& argv) { return hk::util::run_and_wait(argv, true); };
    sv.run_shell = [](const std::string& command) { hk::util::start_shell(command); };
    return sv;
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "STARTING IMPORTS" << std::endl;
    bool pulse_available = hk::app::load_pulse_library();
    std::cout << "DONE IMPORTING" << std::endl;

    std::string config = "config.cfg";
    bool show_version = false;
    CLI::App cli{"Harkwell - Audio paging detection and distribution system", "harkwell"};
    cli.set_help_flag("-h,--help");
    cli.add_option("-c,--config", config, "Configuration file to use (default: config.cfg)");
    cli.add_flag("--version", show_version, "Print version and exit");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << kHelp;
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << kUsage << "harkwell: error: " << e.what() << std::endl;
        return 2;
    }
    if (show_version) {
        std::cout << hk::app::kVersion << std::endl;
        return 0;
    }

    hk::app::SystemClock clock;
    hk::app::TaskPool task_pool;
    hk::app::Runtime runtime(clock, task_pool);
    runtime.pulse_available = pulse_available;
    runtime.config_file_path = config;

    g_shutdown_flag = &runtime.shutdown_requested;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    hk::deliver::MailTransport mail(runtime);
    hk::web::register_mail_routes(runtime, mail);

    hk::app::StartupHooks hooks;
    std::unique_ptr<hk::web::WebServer> web;

    // Audio input: sound card and network sources.
    auto audio_backend = hk::input::make_portaudio_backend();
    auto pulse_names = pulse_available ? hk::input::make_libpulse_names() : nullptr;
    hk::input::AudioInput audio_input(runtime, *audio_backend, pulse_names.get());
    hk::input::NetworkInput network_input(runtime);
    hk::input::CaptureFrameSource frame_source(runtime, audio_input, network_input);
    hooks.prepare_network_source = [&] { network_input.prepare_network_source(); };
    hooks.setup_audio_devices = [&] { audio_input.resolve_devices_at_startup(); };
    hooks.open_capture_stream = [&] { audio_input.start_audio_stream(); };
    hk::web::register_audio_routes(runtime, audio_input, network_input);

    // Tone sets and the detection loop.
    hk::app::Tones tones(runtime);
    hooks.create_web_app = [&] {
        web = std::make_unique<hk::web::WebServer>(runtime, hk::web::default_gui_dir());
        runtime.emitter = &web->socketio();
        // The editors reload what they change.
        web->hooks.exchange.reload_tones_from_file = [&tones] { tones.readtones(); };
        web->hooks.exchange.reload_tones = [&tones] { tones.updatetones(); };
    };
    hk::detect::DetectionState detection(runtime);
    hk::web::register_level_routes(runtime, detection, [&audio_input] {
        hk::web::DeviceNames names;
        for (const auto& d : *audio_input.input_devices()) names.inputs.push_back(d.name);
        for (const auto& d : *audio_input.output_devices()) names.outputs.push_back(d.name);
        return names;
    });
    // The "before" e-mails heed the redundancy delay once redundancy is wired; 0 until then.
    hk::deliver::AlertMailer alert_mailer(runtime, mail, hk::detect::apply_email_template_tags);
    auto services = alert_services(runtime, tones, detection);
    hk::detect::connect_alert_mail(services, alert_mailer, mail);
    services.open_audio = hk::detect::alert_audio_opener(runtime, audio_input, network_input);
    services.network_source_active = hk::detect::network_source_activity(network_input);
    hk::detect::AlertManager alerts(runtime, std::move(services));
    audio_input.set_active_alerts_hook([&alerts] { return alerts.has_active_alerts(); });
    detection.reporter.handle_tone_detection = [&alerts](hk::app::ToneRecord record) {
        alerts.handle_tone_detection(std::move(record));
    };
    tones.alert_list_empty = [&alerts] { return !alerts.has_active_alerts(); };
    std::unique_ptr<hk::detect::DetectionLoop> detection_loop;
    hk::detect::DetectionHooks detection_hooks;
    detection_hooks.start_network_source = [&] {
        if (auto source = network_input.source()) source->start();
    };
    detection_hooks.stop_network_source = [&] {
        frame_source.unsubscribe_main();
        network_input.stop_at_shutdown();
    };
    detection_hooks.close_capture_stream = [&] { audio_input.shutdown(); };
    detection_hooks.refresh_tones = [&tones] { tones.updatetones(); };
    detection_hooks.delete_old_files = [&runtime] {
        auto& logging = hk::app::Logging::instance();
        hk::app::delete_old_files(logging.logfiles_dir(), logging.audio_dir(), runtime.clock.now());
    };
    detection_hooks.write_heartbeat = [](double now) {
        hk::app::write_heartbeat(hk::app::Logging::instance().logfiles_dir(), now);
    };
    detection_hooks.clear_stale_alerts = [&alerts] { alerts.clear_stale_alerts(); };
    detection_hooks.start_web_server = [&web, &alerts] {
        web->hooks.active_alerts = [&alerts] { return alerts.alert_descriptions(); };
        hk::web::start_web_server(*web);
    };
    detection_hooks.end_process = [] {
        std::cout.flush();
        // Other threads (deliveries, recordings, web clients) are not waited for.
        std::_Exit(0);
    };
    hk::detect::UnknownToneDetector unknown_tones(hk::detect::tone_table_walk(runtime.tone_table));
    unknown_tones.wire(detection_hooks, runtime, detection.reporter);
    std::unique_ptr<hk::detect::FiveTone> five_tone;
    hooks.init_five_tone = [&] {
        five_tone = std::make_unique<hk::detect::FiveTone>(
            runtime, hk::detect::tone_table_walk(runtime.tone_table),
            [&detection](std::string message, hk::app::ToneRecord record) {
                detection.reporter.tone_detected(message, std::move(record));
            });
        five_tone->wire(detection_hooks);
    };
    hooks.load_tones = [&tones] { tones.updatetones(); };
    hooks.compute_fft_bands = [&] {
        detection.compute_fft_bands(runtime.settings.get()->audio_sample_rate, runtime.chunk);
    };
    hooks.init_detection_timers = [&] {
        detection_loop = std::make_unique<hk::detect::DetectionLoop>(runtime, detection, frame_source,
                                                                     detection_hooks);
        detection_loop->init_timers(runtime.clock.now());
    };
    hooks.hand_over = [&] { detection_loop->start(); };

    std::string exe_name = std::filesystem::path(argv[0]).filename().string();
    int status = hk::app::start_up(runtime, hooks, exe_name);
    if (status != 0) return status;

    LOG_INFO("Shutting down gracefully...");
    std::cout.flush();
    // Other threads (deliveries, web clients) are not waited for.
    std::_Exit(0);
}
