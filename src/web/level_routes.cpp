/*
 * Registers the live level and squelch routes. The GET routes read atomics from the shared
 * DetectionState and a settings snapshot. The POST routes read the JSON body leniently and push
 * changes into state.levels. The squelch GET answers a positional array that merges the two
 * network input names into the sound-device input list.
 */
#include "web/level_routes.h"

#include <algorithm>
#include <cmath>

#include "app/http_json.h"
#include "app/log.h"
#include "util/text.h"

namespace hk::web {

using app::HttpRequest;
using app::HttpResponse;
using app::Json;
using app::json_response;

namespace {

constexpr const char* kUdpInput = "UDP Audio Input";
constexpr const char* kRtpInput = "RTP via UDP";

// Python's truth value of a JSON value.
bool truthy(const Json& v) {
    // Follows Python's rules: 0 and "" are false, while "0" is true because it is a non-empty
    // string. Empty arrays and objects are false.
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// The squelch value as a number: a JSON number or a text holding one.
struct Squelch {
    double value;
    bool integral;
};
std::optional<Squelch> squelch_of(const Json& v) {
    // The integral flag goes to set_squelch with the value, so an integer JSON number keeps it
    // true.
    if (v.is_number_integer()) return Squelch{v.get<double>(), true};
    if (v.is_number_float()) return Squelch{v.get<double>(), false};
    if (v.is_string()) {
        std::string text = v.get<std::string>();
        // Text is tried as an integer before a double, so the flag follows whichever parse
        // succeeds first.
        if (auto i = util::parse_int(text)) return Squelch{static_cast<double>(*i), true};
        if (auto d = util::parse_double(text)) return Squelch{*d, false};
    }
    return std::nullopt;
}

// An unset name becomes JSON null rather than an empty string.
Json optional_name(const std::optional<std::string>& name) { return name ? Json(*name) : Json(); }

std::string log_name(const std::optional<std::string>& name) { return name.value_or("None"); }

}  // namespace

void register_level_routes(app::Runtime& rt, detect::DetectionState& state,
                           std::function<DeviceNames()> device_names) {
    auto& routes = rt.routes;

    routes.add("GET", "/api/freq", "pass_freq", [&state](const HttpRequest&) {
        double freq = state.freq.load();
        // Zero is sent as the integer 0, so it serializes as 0 and not 0.0.
        return json_response(freq == 0.0 ? Json(0) : Json(freq));
    });

    routes.add("GET", "/api/audio_level", "pass_max_audio_level", [&state](const HttpRequest&) {
        // The level goes out as JSON text, not as a number.
        return json_response(Json(std::to_string(state.max_audio_level.load())));
    });

    routes.add("GET", "/api/squelch_level", "pass_squelch_slider_level",
               [&rt, &state, device_names](const HttpRequest&) {
                   auto s = rt.settings.get();
                   DeviceNames devices = device_names ? device_names() : DeviceNames{};
                   LOG_DEBUG("Input device name: {}", log_name(s->input_device_name));
                   LOG_DEBUG("Output device name: {}", log_name(s->output_device_name));
                   LOG_DEBUG("Serving device lists: {} input, {} output", devices.inputs.size(),
                             devices.outputs.size());
                   Json inputs = Json::array();
                   // The network inputs come first, each added only when the sound-device list
                   // does not already hold that name, so neither appears twice.
                   for (const char* network : {kUdpInput, kRtpInput}) {
                       if (std::find(devices.inputs.begin(), devices.inputs.end(), network) ==
                           devices.inputs.end()) {
                           inputs.push_back(network);
                       }
                   }
                   for (const auto& name : devices.inputs) inputs.push_back(name);
                   Json selected = optional_name(s->input_device_name);
                   // With network audio enabled, any selection other than the two network inputs,
                   // null included, is reported as the UDP input.
                   if (s->udp_audio_enabled && selected != kUdpInput && selected != kRtpInput) {
                       selected = kUdpInput;
                   }
                   // The order is fixed: squelch, inputs, outputs, selected input, selected
                   // output, then the automatic flag as the text "True" or "False".
                   return json_response(Json::array({state.levels.squelch_value(), inputs,
                                                     devices.outputs, selected,
                                                     optional_name(s->output_device_name),
                                                     s->auto_threshold_enabled ? "True" : "False"}));
               });

    routes.add("POST", "/api/squelch_level", "update_squelch_slider_level",
               app::json_body_route([&rt, &state](const HttpRequest&, const Json& body) {
                   // While the automatic threshold is on, the sent value is neither checked nor
                   // applied, yet success is still returned.
                   if (!rt.settings.get()->auto_threshold_enabled) {
                       // A threshold that is no finite number would silence detection.
                       std::optional<Squelch> v;
                       if (body.is_object() && body.contains("value")) v = squelch_of(body["value"]);
                       // Text can parse to infinity or NaN, and those are refused here along with
                       // missing or non-numeric values.
                       if (!v || !std::isfinite(v->value)) {
                           return json_response(
                               {{"status", "error"}, {"message", "value must be a number"}}, 400);
                       }
                       state.levels.set_squelch(v->value, v->integral);
                   }
                   return json_response({{"status", "success"}});
               }));

    routes.add("GET", "/api/auto_threshold_enabled", "get_auto_threshold_enabled",
               [&rt](const HttpRequest&) {
                   return json_response({{"enabled", rt.settings.get()->auto_threshold_enabled}});
               });

    routes.add("POST", "/api/auto_threshold_enabled", "set_auto_threshold_enabled",
               app::json_body_route([&state](const HttpRequest&, const Json& body) {
                   // A missing or non-object body counts as false, so posting {} turns the
                   // automatic threshold off.
                   bool enabled = body.is_object() && body.contains("enabled") && truthy(body["enabled"]);
                   state.levels.set_auto_threshold_enabled(enabled);
                   return json_response({{"status", "success"}, {"enabled", enabled}});
               }));
}

}  // namespace hk::web
