// harkwell-scan: runs the detection loop over a recording as fast as the CPU
// allows and prints one line per detection with its time in the file. Uses the
// settings file and tones.cfg of the working directory (or -c); touches no
// other file.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/clock.h"
#include "app/log.h"
#include "app/runtime.h"
#include "app/settings.h"
#include "app/task_pool.h"
#include "app/tones.h"
#include "detect/detection_loop.h"
#include "detect/detection_state.h"
#include "detect/five_tone.h"
#include "detect/unknown_tones.h"
#include "input/wav_file_source.h"
#include "util/text.h"

namespace {

// Stands in for the alert handling: a detected tone set rests for its
// ignoreAfter seconds of file time, as it would live.
class Deactivations {
public:
    explicit Deactivations(hk::app::Runtime& rt) : rt_(rt) {}

    // Detections can be announced while the tone table is locked, so the
    // change waits for the start of the next pass.
    void detected(const hk::app::ToneRecord& record) {
        if (record.unknown_tone) return;
        std::scoped_lock lock(mutex_);
        pending_.emplace_back(record.description, record.ignoreAfter);
    }

    void apply() {
        std::vector<std::pair<std::string, double>> pending;
        {
            std::scoped_lock lock(mutex_);
            pending.swap(pending_);
        }
        const double now = rt_.clock.now();
        for (const auto& [description, ignore_after] : pending) {
            rt_.tone_table.set_active(description, false);
            reactivate_at_[description] = now + ignore_after;
        }
        for (auto it = reactivate_at_.begin(); it != reactivate_at_.end();) {
            if (now >= it->second) {
                rt_.tone_table.set_active(it->first, true);
                it = reactivate_at_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    hk::app::Runtime& rt_;
    std::mutex mutex_;  // guards pending_
    std::vector<std::pair<std::string, double>> pending_;
    std::map<std::string, double> reactivate_at_;
};

bool is_raw(const std::filesystem::path& p) {
    std::string ext = hk::util::to_lower(p.extension().string());
    return ext == ".raw" || ext == ".pcm" || ext == ".s16";
}

}  // namespace

int main(int argc, char** argv) {
    std::string audio_file;
    std::string config = "config.cfg";
    std::string log_level = "WARNING";
    CLI::App cli{
        "harkwell-scan - find the pages in a recording with Harkwell's detection.\n"
        "Prints one line per detection with its time in the file. A .raw/.pcm file is read\n"
        "as signed 16-bit little-endian mono at the configured audio_sample_rate.",
        "harkwell-scan"};
    cli.add_option("file", audio_file, "WAV (or raw) recording to scan")->required();
    cli.add_option("-c,--config", config, "Configuration file to use (default: config.cfg)");
    cli.add_option("--log-level", log_level, "Log level on standard error (default: WARNING)");
    CLI11_PARSE(cli, argc, argv);

    // Log lines go to standard error only: no log file is written.
    hk::app::program_log().set_level(hk::app::parse_log_level(log_level));

    if (!std::filesystem::is_regular_file(config)) {
        std::cerr << "ERROR: Configuration file '" << config << "' not found!" << std::endl;
        return 1;
    }
    hk::app::Settings settings;
    try {
        settings = hk::app::load_settings_file(config);
    } catch (const std::exception& e) {
        std::cerr << "ERROR: " << hk::app::with_details("Error loading configuration file", e)
                  << std::endl;
        return 1;
    }

    hk::input::FileClock clock(hk::app::SystemClock().now());
    std::unique_ptr<hk::input::WavFileSource> source;
    try {
        std::optional<long long> raw_rate;
        if (is_raw(audio_file)) raw_rate = settings.audio_sample_rate;
        source = std::make_unique<hk::input::WavFileSource>(audio_file, raw_rate, 0, &clock);
    } catch (const std::exception& e) {
        std::cerr << "ERROR: " << e.what() << std::endl;
        return 1;
    }

    // The recording's rate is the rate of this run; nothing else is listened to.
    settings.audio_sample_rate = source->sample_rate();
    settings.udp_audio_enabled = 0;
    settings.audio_threshold = std::max(settings.audio_threshold, 1.0);

    hk::app::TaskPool task_pool;
    hk::app::Runtime rt(clock, task_pool);
    rt.config_file_path = config;
    rt.settings.set_path(config);
    rt.settings.set(settings);
    rt.chunk = source->chunk();

    hk::app::Tones tones(rt, ".");
    tones.use_remote = false;
    tones.readtones();
    if (rt.tone_table.size() == 0) std::cerr << "No tone sets loaded from tones.cfg" << std::endl;

    hk::detect::DetectionState state(rt);
    state.compute_fft_bands(settings.audio_sample_rate, source->chunk());

    Deactivations deactivations(rt);
    state.reporter.run_detached = [](hk::detect::DetectionReporter::Work work) { work(); };
    state.reporter.handle_tone_detection = [&](hk::app::ToneRecord record) {
        deactivations.detected(record);
    };
    state.reporter.observer = [&](std::string_view message) {
        std::printf("%.2f s  %.*s\n", source->position_seconds(), static_cast<int>(message.size()),
                    message.data());
        std::fflush(stdout);
    };
    source->on_end = [&] { rt.shutdown_requested = true; };

    hk::detect::DetectionHooks hooks;
    hooks.before_pass = [&] { deactivations.apply(); };
    hk::detect::UnknownToneDetector unknown_tones(hk::detect::tone_table_walk(rt.tone_table));
    unknown_tones.wire(hooks, rt, state.reporter);
    hk::detect::FiveTone five_tone(rt, hk::detect::tone_table_walk(rt.tone_table),
                                   [&state](std::string message, hk::app::ToneRecord record) {
                                       state.reporter.tone_detected(message, std::move(record));
                                   });
    five_tone.wire(hooks);
    hk::detect::DetectionLoop loop(rt, state, *source, std::move(hooks));
    loop.start();
    return 0;
}
