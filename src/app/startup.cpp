/*
 * Brings the process up on the calling thread, from checking the settings file to the hand-over,
 * with helpers that pick the Zel endpoint, find a free local port and load the PulseAudio client
 * library. start_up returns 1 at the first fatal step (missing file, logging, directories,
 * unreadable settings) and 0 once the hand-over returns. Settings are loaded once and then changed
 * only through SettingsStore::update, so each change is published as a new value. Hooks go through
 * call, so one left empty is skipped.
 */
#include "app/startup.h"

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>

#include "app/housekeeping.h"
#include "app/log.h"
#include "util/process.h"
#include "util/text.h"

namespace hk::app {

namespace {

// True when something accepts a TCP connection on localhost:port.
bool port_in_use(long long port) {
    // An unspecified family lets both IPv4 and IPv6 addresses of localhost be tried; the first one
    // that accepts a connection ends the loop.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    // A failed lookup counts as not in use, so probe_port then keeps the port as asked.
    if (getaddrinfo("localhost", service.c_str(), &hints, &found) != 0) return false;
    bool connected = false;
    for (addrinfo* a = found; a && !connected; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Any failed connect, not only a refused one, is taken as free.
        connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        ::close(fd);
    }
    freeaddrinfo(found);
    return connected;
}

void call(const std::function<void()>& hook) {
    if (hook) hook();
}

}  // namespace

std::string choose_zel_endpoint(const std::string& executable_name, const ServiceEndpoints& e) {
    // Example: "svcUAT.bin" gives stem "svcUAT" and the test endpoint; "app.UAT.bin" gives stem
    // "app" and the production one.
    std::string stem = executable_name.substr(0, executable_name.find('.'));
    bool uat = stem.size() >= 3 && stem.compare(stem.size() - 3, 3, "UAT") == 0;
    return uat ? e.zel_test : e.zel_production;
}

long long probe_port(long long port) {
    // Example: with 8080 taken and 8081 free, one line is logged and 8081 returned; the port is
    // only checked, not reserved, so another process may still take it.
    if (!port_in_use(port)) return port;
    do {
        ++port;
        LOG_INFO("Desired port was in use, trying port {} instead", port);
    } while (port_in_use(port));
    return port;
}

bool load_pulse_library() {
    return dlopen("libpulse.so.0", RTLD_NOW | RTLD_GLOBAL) != nullptr;
}

int start_up(Runtime& rt, StartupHooks& hooks, const std::string& executable_name) {
    // Step 6: the settings file must exist as a regular file.
    std::cout << "Using configuration file: " << rt.config_file_path.string() << std::endl;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(rt.config_file_path, ec)) {
        std::cout << "ERROR: Configuration file '" << rt.config_file_path.string()
                  << "' not found!" << std::endl;
        std::cout << "Please ensure the file exists or specify a different config file using -c "
                     "or --config"
                  << std::endl;
        return 1;
    }
    rt.settings.set_path(rt.config_file_path);

    // Step 7.
    try {
        // Logging starts at INFO so the steps before the settings are read can already log; the
        // file's own level replaces it at step 18.
        setup_logging("INFO");
    } catch (const std::exception& e) {
        std::cerr << "Cannot set up logging: " << e.what() << std::endl;
        return 1;
    }
    if (!rt.pulse_available) {
        LOG_WARNING("PulseAudio client library not available - PulseAudio device names will not be expanded");
    }

    call(hooks.create_web_app);     // 8
    call(hooks.init_shared_state);  // 9
    call(hooks.init_five_tone);     // 10
    // 11: the task pool exists with the runtime. 12: HTTPS clients verify against cacert.pem.
    rt.endpoints = ServiceEndpoints::from_build();
    rt.zel_endpoint = choose_zel_endpoint(executable_name, rt.endpoints);  // 13
    // 14: live values start idle with the runtime.

    // 15.
    try {
        std::filesystem::create_directories(Logging::instance().logfiles_dir());
        std::filesystem::create_directories("audio");
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Unable to create working directories", e);
        return 1;
    }

    update_cacert(rt.endpoints.cacert_url, "cacert.pem");  // 16

    // 17.
    if (util::run_and_wait({"ffmpeg", "-version"}, false, 30.0) == 0) {
        rt.ffmpeg = 1;
        LOG_INFO("FFMPEG FOUND");
    } else {
        rt.ffmpeg = 0;
        LOG_WARNING("FFMPEG NOT FOUND");
    }

    // 18.
    try {
        rt.settings.set(load_settings_file(rt.config_file_path));
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error loading configuration file", e);
        return 1;
    }
    // The message differs only to show whether the level moved away from the INFO used so far.
    std::string level = rt.settings.get()->log_level;
    setup_logging(level);
    if (parse_log_level(level) != LogLevel::Info) {
        LOG_INFO("Logging reconfigured to level: {}", level);
    } else {
        LOG_INFO("Logging initialized at level: {}", level);
    }

    LOG_INFO("Harkwell Version: {}", rt.version);  // 19

    // 20.
    if (rt.settings.get()->udp_audio_enabled) {
        call(hooks.prepare_network_source);
    } else {
        LOG_INFO("Network audio source disabled");
    }

    call(hooks.setup_audio_devices);   // 21
    call(hooks.read_redundancy_file);  // 22
    LOG_INFO("Instance ID: {}", rt.settings.get()->instance_id);
    // A threshold below 1 is raised to 1 and marked integral, so it is written back without a
    // fraction.
    if (rt.settings.get()->audio_threshold < 1) {
        rt.settings.update([](Settings& s) {
            s.audio_threshold = 1;
            s.audio_threshold_integral = true;
        });
    }

    // 23.
    long long port = probe_port(rt.settings.get()->gui_remote_access_port);
    // The probed port is published so later readers of the settings get the port found free, not
    // the configured one.
    rt.settings.update([port](Settings& s) { s.gui_remote_access_port = port; });

    call(hooks.load_tones);  // 24

    // 25.
    long long rate = rt.settings.get()->audio_sample_rate;
    // The chunk is fixed here from the loaded sample rate, before the FFT bands are computed for
    // it; for example, 1024 samples at 11025 Hz logs 92.9 ms.
    rt.chunk = get_optimal_chunk_size(rate);
    LOG_INFO("Using optimal chunk size: {} samples for {}Hz ({:.1f}ms per chunk)", rt.chunk.load(),
             rate, static_cast<double>(rt.chunk.load()) / static_cast<double>(rate) * 1000.0);
    call(hooks.compute_fft_bands);

    call(hooks.init_detection_timers);  // 26

    // 27.
    if (rt.settings.get()->udp_audio_enabled) {
        LOG_INFO("Network audio input selected - skipping sound card stream");
    } else {
        call(hooks.open_capture_stream);
    }

    // 28.
    if (hooks.hand_over) {
        // Without a hand-over hook the main thread polls the shutdown flag every 50 ms and returns
        // 0 once it is set.
        hooks.hand_over();
    } else {
        while (!rt.shutdown_requested) rt.clock.sleep(0.05);
    }
    return 0;
}

}  // namespace hk::app
