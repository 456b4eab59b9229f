// POST /api/refresh_devices: a device topology refresh asked for by the web
// interface, refused while an alert is in progress.

#include "app/http_json.h"
#include "app/log.h"
#include "input/wire_hotplug.h"

namespace hk::input {

namespace {

// The result holds only device names, in list order.
app::Json names(const DeviceList& list) {
    app::Json out = app::Json::array();
    for (const auto& d : list) out.push_back(d.name);
    return out;
}

app::HttpResponse refresh_devices(TopologyRefresh& refresh) {
    AudioInput& audio = refresh.audio();
    // Any exception from the alert check, the refresh or the list reads becomes an error response
    // instead of leaving the handler.
    try {
        // This is checked first, so an active alert blocks the refresh, and the "active_alerts"
        // reason lets the client tell this refusal apart.
        if (audio.has_active_alerts()) {
            LOG_INFO("Blocked device refresh request due to active alerts");
            return app::json_response({{"status", "error"},
                                       {"message",
                                        "Cannot refresh audio devices while alerts are active. "
                                        "Please wait for all alerts to complete."},
                                       {"reason", "active_alerts"}});
        }
        LOG_INFO("Manual audio device refresh requested via web interface");
        RefreshOutcome outcome = refresh.perform_audio_topology_refresh("api_refresh_devices");
        // A failed outcome with no error text is reported as "None".
        if (!outcome.success) {
            return app::json_response({{"status", "error"},
                                       {"message", fmt::format("Device refresh failed: {}",
                                                               outcome.error.value_or("None"))}});
        }
        // The lists are read after the refresh, so the counts and names describe the new topology.
        auto inputs = audio.input_devices();
        auto outputs = audio.output_devices();
        return app::json_response(
            {{"status", "success"},
             {"message",
              fmt::format("Device refresh completed. Found {} input and {} output devices.",
                          inputs->size(), outputs->size())},
             {"input_devices", names(*inputs)},
             {"output_devices", names(*outputs)}});
    } catch (const std::exception& e) {
        LOG_ERROR("Manual device refresh failed: {}", e.what());
        LOG_EXCEPTION("Full exception details:", e);
        return app::json_response(
            {{"status", "error"}, {"message", fmt::format("Device refresh failed: {}", e.what())}});
    }
}

}  // namespace

// refresh is captured by reference, so it must outlive the route table.
void register_refresh_devices_route(app::Runtime& rt, TopologyRefresh& refresh) {
    // Takes no arguments: whatever body comes with the request is not read.
    rt.routes.add("POST", "/api/refresh_devices", "refresh_devices",
                  [&refresh](const app::HttpRequest&) { return refresh_devices(refresh); });
}

}  // namespace hk::input
