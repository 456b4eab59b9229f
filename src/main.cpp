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
#include "app/task_pool.h"
#include "app/wire_tones.h"
#include "deliver/wire_events.h"
#include "deliver/wire_mail.h"
#include "deliver/wire_remote_files.h"
#include "desktop/wire_desktop.h"
#include "detect/wire_alerts.h"
#include "detect/wire_detection.h"
#include "detect/wire_service.h"
#include "detect/wire_zel.h"
#include "input/wire_hotplug.h"
#include "input/wire_input.h"
#include "web/wire_web.h"

namespace {

// Printed with the parse error on standard error before exit status 2.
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

// Only stores to an atomic flag; before the flag is set (null) a signal does nothing.
void on_signal(int) {
    if (g_shutdown_flag) g_shutdown_flag->store(true);
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "STARTING IMPORTS" << std::endl;
    // Probed before arguments are parsed, so --help and --version run it too; the result goes into
    // the runtime later.
    bool pulse_available = hk::app::load_pulse_library();
    std::cout << "DONE IMPORTING" << std::endl;

    std::string config = "config.cfg";
    bool show_version = false;
    CLI::App cli{"Harkwell - Audio paging detection and distribution system", "harkwell"};
    cli.set_help_flag("-h,--help");
    cli.add_option("-c,--config", config, "Configuration file to use (default: config.cfg)");
    cli.add_flag("--version", show_version, "Print version and exit");
    // -h/--help prints the full help and exits 0; any other parse error prints the usage line and
    // message and exits 2.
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

    // The flag is pointed at the runtime before the handlers go in, so any signal after
    // installation finds it.
    g_shutdown_flag = &runtime.shutdown_requested;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    // Subsystems in start-up order; each fills the start-up and detection-loop
    // hooks it serves and owns what it builds.
    hk::app::StartupHooks startup;
    // Order follows dependencies: each wire call takes objects made before it, e.g. alerts needs
    // mail, remote files and zel, and hotplug fills three hooks owned by detection. All these
    // objects live until main ends.
    auto mail = hk::deliver::wire_mail(runtime);
    auto remote_files = hk::deliver::wire_remote_files(runtime, startup, *mail);
    auto input = hk::input::wire_input(runtime, startup);
    auto tones = hk::app::wire_tones(runtime, startup);
    auto detection = hk::detect::wire_detection(runtime, startup, *tones, *input);
    auto hotplug = hk::input::wire_hotplug(runtime, input->audio,
                                           detection->hooks.process_pending_audio_topology_refresh,
                                           detection->hooks.start_hotplug_listener,
                                           detection->hooks.stop_hotplug_listener);
    auto service = hk::detect::wire_service(*detection);
    auto zel = hk::detect::wire_zel(runtime, *tones);
    auto alerts =
        hk::detect::wire_alerts(runtime, *tones, *detection, *input, *mail, *remote_files, *zel);
    auto web = hk::web::wire_web(runtime, startup, *tones, *input, *detection, *alerts, *mail);
    auto desktop = hk::desktop::wire_desktop(runtime, startup, *detection, *web, argv[0]);
    auto events = hk::deliver::wire_events(runtime, startup, detection->hooks.delete_old_files);

    // Only the file name, e.g. "/usr/bin/harkwell" gives "harkwell".
    std::string exe_name = std::filesystem::path(argv[0]).filename().string();
    int status = hk::app::start_up(runtime, startup, exe_name);
    // A failed start-up returns its status at once, with normal destruction of everything above.
    if (status != 0) return status;

    LOG_INFO("Shutting down gracefully...");
    std::cout.flush();
    // Other threads (deliveries, web clients) are not waited for.
    std::_Exit(0);
}
