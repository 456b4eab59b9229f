#pragma once

// The process-wide values of one Harkwell process, owned in one place. main
// builds it; each subsystem receives what it uses. Tests build one with fakes.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "app/clock.h"
#include "app/emitter.h"
#include "app/events.h"
#include "app/metrics.h"
#include "app/route_table.h"
#include "app/settings.h"
#include "app/task_pool.h"
#include "app/tone_table.h"

namespace hk::app {

inline constexpr const char* kVersion = "77";

// Build settings for outside services; an environment variable of the same
// name overrides each.
struct ServiceEndpoints {
    std::string zel_production;
    std::string zel_test;
    std::string zel_client_key;
    std::string support;
    std::string cacert_url;
    static ServiceEndpoints from_build();
};

struct Runtime {
    Runtime(Clock& clock, TaskPool& task_pool) : clock(clock), task_pool(task_pool) {
        metrics.started = clock.now();
    }

    Clock& clock;
    TaskPool& task_pool;
    Emitter* emitter = &null_emitter;
    RouteTable routes;  // the web interface's routes; see app/route_table.h
    EventBus events;    // alert events to the sinks wired at start-up; see app/events.h

    std::string version = kVersion;
    std::filesystem::path config_file_path = "config.cfg";
    bool pulse_available = false;
    ServiceEndpoints endpoints;
    std::string zel_endpoint;

    SettingsStore settings;
    ToneTable tone_table;  // ToneConfigDict and tone_config_dict_lock
    std::atomic<bool> shutdown_requested{false};
    std::atomic<int> ffmpeg{0};
    std::atomic<int> chunk{2048};
    Metrics metrics;  // for /metrics and /healthz

    void emit(std::string_view event, std::string json_data) { emitter->emit(event, std::move(json_data)); }

private:
    NullEmitter null_emitter;
};

}  // namespace hk::app
