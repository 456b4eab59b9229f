#pragma once

// Health and metrics for a service manager or a monitoring system:
// GET /healthz answers 200 while the detection loop completes passes, 503
// otherwise; GET /metrics gives the process's counters in the Prometheus text
// format.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "app/route_table.h"
#include "app/runtime.h"
#include "detect/detection_state.h"
#include "input/network_audio_source.h"
#include "input/network_input.h"

namespace hk::web {

// A loop whose last pass ended longer ago than this is stalled.
inline constexpr double kHealthyPassAge = 5.0;

// What /metrics reads besides the runtime's counters, at scrape time.
struct MetricsView {
    int audio_level = 0;                          // 0..32768, the last frame's largest sample
    std::optional<std::string> network_protocol;  // "raw" or "rtp" when a source exists
    input::NetworkSourceStats network;
    std::size_t socketio_clients = 0;
};

std::string render_metrics(app::Runtime& rt, const MetricsView& view);
app::HttpResponse health_response(app::Runtime& rt);

// `socketio_clients` counts the connected Socket.IO clients; unset: 0.
void register_monitoring_routes(app::Runtime& rt, detect::DetectionState& state,
                                input::NetworkInput& network,
                                std::function<std::size_t()> socketio_clients);

}  // namespace hk::web
