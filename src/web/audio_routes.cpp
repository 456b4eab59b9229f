/*
 * HTTP handlers for network-audio status, settings and start/stop control, and for switching audio
 * input and output devices, registered on the runtime's route table by register_audio_routes. A
 * settings request is first screened as a whole by out_of_range and then applied member by member
 * through rt.settings.update. text_of, integer_of and number_of do the conversions and throw
 * invalid_argument, which the handlers answer as error objects. Device switches are refused while
 * alerts are active; an input switch moves between network audio and physical capture and writes
 * the config. The route lambdas hold rt, audio and network by reference, so these must outlive the
 * routes.
 */
#include "web/audio_routes.h"

#include <cmath>
#include <stdexcept>

#include "app/http_json.h"
#include "app/log.h"
#include "util/text.h"

namespace hk::web {

using app::HttpRequest;
using app::HttpResponse;
using app::Json;
using app::json_response;

namespace {

// Strings are returned as they are, null as "None", and anything else as its JSON text: 5 gives
// "5", true gives "true".
std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump();
}

// Booleans become 0 or 1. Finite floats strictly inside ±2^63 are truncated toward zero: 3.9 gives
// 3, -3.9 gives -3. Strings go through parse_int, so "42" works but "4.5" throws invalid_argument
// naming the member.
long long integer_of(const Json& v, const char* member) {
    if (v.is_number_integer() || v.is_boolean()) return v.is_boolean() ? v.get<bool>() : v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d > -9223372036854775808.0 && d < 9223372036854775808.0) {
            return static_cast<long long>(std::trunc(d));
        }
    }
    if (v.is_string()) {
        if (auto i = util::parse_int(v.get<std::string>())) return *i;
    }
    throw std::invalid_argument(fmt::format("invalid integer for {}: {}", member, v.dump()));
}

// Strings go through parse_double, so "inf" and "nan" are accepted.
double number_of(const Json& v, const char* member) {
    if (v.is_number() || v.is_boolean()) return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
    if (v.is_string()) {
        if (auto d = util::parse_double(v.get<std::string>())) return *d;
    }
    throw std::invalid_argument(fmt::format("invalid number for {}: {}", member, v.dump()));
}

// A member whose value converts but lies outside what it is used in; such a
// request is refused whole, before anything is taken.
std::optional<std::string> out_of_range(const Json& body) {
    struct Range {
        const char* member;
        long long min, max;
    };
    // The sample_rate bounds come from app::kMinSampleRate and app::kMaxSampleRate.
    static constexpr Range kRanges[] = {{"port", 1, 65535},
                                        {"console_port", 0, 65535},
                                        {"radio_port", 0, 65535},
                                        {"sample_rate", app::kMinSampleRate, app::kMaxSampleRate}};
    for (const auto& r : kRanges) {
        if (!body.contains(r.member)) continue;
        const Json& v = body[r.member];
        long long value;
        // Floats are range-checked by their truncated value, so 65535.9 passes for port
        // (integer_of later stores 65535), and 1e30 is refused here rather than overflowing.
        // Non-finite floats go on to integer_of, whose exception is skipped.
        if (v.is_number_float() && std::isfinite(v.get<double>())) {
            double d = std::trunc(v.get<double>());
            if (d < static_cast<double>(r.min) || d > static_cast<double>(r.max)) {
                return fmt::format("{} must be between {} and {}: {}", r.member, r.min, r.max,
                                   v.dump());
            }
            continue;
        }
        try {
            value = integer_of(v, r.member);
        } catch (const std::exception&) {
            continue;  // answered by the conversion, in order
        }
        if (value < r.min || value > r.max) {
            return fmt::format("{} must be between {} and {}: {}", r.member, r.min, r.max,
                               v.dump());
        }
    }
    // bind_address must be a string holding a dotted quad. The replace handler keeps dump from
    // throwing on invalid UTF-8 while the message is built.
    if (body.contains("bind_address")) {
        const Json& v = body["bind_address"];
        if (!v.is_string() || !util::is_ipv4_address(v.get<std::string>())) {
            return "bind_address must be an IPv4 address: " +
                   v.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    }
    // Null or blank passes, since it clears the group. A non-string is checked by its JSON text,
    // so a number or an object is refused.
    if (body.contains("multicast_group") && !body["multicast_group"].is_null()) {
        const Json& v = body["multicast_group"];
        std::string group = v.is_string() ? util::trim(v.get<std::string>()) : v.dump();
        if (!group.empty() && !util::is_ipv4_multicast(group)) {
            return "multicast_group must be an IPv4 multicast address: " +
                   v.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    }
    return std::nullopt;
}

// The settings fields are always reported. Counters stay 0 and active stays false unless audio is
// enabled and a source exists. The protocol is "rtp" when the input device is RTP-via-UDP or the
// current source reports "rtp".
Json status_object(app::Runtime& rt, input::NetworkInput& network) {
    auto s = rt.settings.get();
    auto source = network.source();
    bool rtp = s->input_device_name == std::string(input::kRtpViaUdp) || (source && source->protocol() == "rtp");
    Json o = Json::object();
    o["enabled"] = s->udp_audio_enabled == 1;
    o["protocol"] = rtp ? "rtp" : "raw";
    // When input::has_name is false, kUdpAudioInput is reported.
    o["input_device"] = input::has_name(s->input_device_name) ? *s->input_device_name
                                                             : std::string(input::kUdpAudioInput);
    o["port"] = s->udp_audio_port;
    o["bind_address"] = s->udp_audio_bind_address;
    o["console_port"] = s->rtp_console_port;
    o["radio_port"] = s->rtp_radio_port;
    o["multicast_group"] = s->rtp_multicast_group;
    o["sample_rate"] = s->audio_sample_rate;
    o["buffer_duration"] = s->udp_audio_buffer_duration;
    o["packets_received"] = 0;
    o["packets_dropped"] = 0;
    o["subscribers"] = 0;
    o["max_queue_size"] = 0;
    o["last_packet_time"] = 0;
    o["active"] = false;
    if (!s->udp_audio_enabled) {
        o["status"] = "disabled";
    } else if (!source) {
        o["status"] = "not_initialized";
    } else {
        o["status"] = source->running() ? "running" : "stopped";
        o["active"] = source->is_active();
        auto stats = source->get_stats();
        o["packets_received"] = stats.packets_received;
        o["packets_dropped"] = stats.packets_dropped;
        o["subscribers"] = stats.subscribers;
        o["max_queue_size"] = stats.max_queue_size;
        // A last_packet_time that is not positive is reported as 0.
        o["last_packet_time"] = stats.last_packet_time > 0 ? Json(stats.last_packet_time) : Json(0);
    }
    return o;
}

// Requires the JSON media type. Parse and conversion errors are caught and answered as error
// objects with the default status; only the range screen answers 400.
HttpResponse update_settings(app::Runtime& rt, const HttpRequest& req) {
    try {
        if (req.media_type() != "application/json") {
            throw std::invalid_argument(fmt::format("the body is not JSON (content type '{}')", req.media_type()));
        }
        Json body = Json::parse(req.body);
        // A non-object body is treated as empty, so no member is applied, although the RTP
        // sample-rate rule below still runs.
        if (!body.is_object()) body = Json::object();
        if (auto refused = out_of_range(body)) {
            // escape_control keeps the log entry on one line, because the refused value comes from
            // the request.
            LOG_ERROR("Error updating UDP audio settings: {}", util::escape_control(*refused));
            return json_response(
                {{"status", "error"},
                 {"message", fmt::format("Failed to update UDP audio settings: {}", *refused)}},
                400);
        }
        // Each member is taken as soon as it converts; a bad one stops the rest.
        auto take = [&](const char* member, auto apply) {
            // Each member is a separate update, so members applied before a failing one stay
            // changed: {"port":5000,"console_port":"x"} stores port 5000 and then answers with an
            // error.
            if (body.contains(member)) rt.settings.update([&](app::Settings& s) { apply(s, body[member]); });
        };
        take("port", [](app::Settings& s, const Json& v) { s.udp_audio_port = integer_of(v, "port"); });
        take("bind_address", [](app::Settings& s, const Json& v) { s.udp_audio_bind_address = text_of(v); });
        take("buffer_duration", [](app::Settings& s, const Json& v) {
            s.udp_audio_buffer_duration = number_of(v, "buffer_duration");
        });
        take("console_port", [](app::Settings& s, const Json& v) { s.rtp_console_port = integer_of(v, "console_port"); });
        take("radio_port", [](app::Settings& s, const Json& v) { s.rtp_radio_port = integer_of(v, "radio_port"); });
        take("multicast_group", [](app::Settings& s, const Json& v) { s.rtp_multicast_group = text_of(v); });
        // With RTP via UDP selected, the RTP sample rate is forced and any sample_rate in the body
        // is ignored.
        if (rt.settings.get()->input_device_name == std::string(input::kRtpViaUdp)) {
            rt.settings.update([](app::Settings& s) { s.audio_sample_rate = input::RTP_SAMPLE_RATE; });
        } else {
            take("sample_rate", [](app::Settings& s, const Json& v) { s.audio_sample_rate = integer_of(v, "sample_rate"); });
        }
        auto s = rt.settings.get();
        LOG_INFO(
            "Network audio settings updated: port={}, console_port={}, radio_port={}, bind_address={}, "
            "sample_rate={}",
            s->udp_audio_port, s->rtp_console_port, s->rtp_radio_port, s->udp_audio_bind_address,
            s->audio_sample_rate);
        return json_response({{"status", "success"}, {"message", "UDP audio settings updated"}});
    } catch (const std::exception& e) {
        LOG_ERROR("Error updating UDP audio settings: {}", e.what());
        return json_response({{"status", "error"}, {"message", fmt::format("Failed to update UDP audio settings: {}", e.what())}});
    }
}

// Only a string "start" or "stop" reaches the network input; a missing or other action gives an
// error object without throwing. The status and message returned by the network input are passed
// through unchanged.
HttpResponse control(input::NetworkInput& network, const Json& body) {
    try {
        std::string action = body.is_object() && body.contains("action") && body["action"].is_string()
                                 ? body["action"].get<std::string>()
                                 : std::string();
        input::ActionResult r;
        if (action == "start") {
            r = network.start_from_web();
        } else if (action == "stop") {
            r = network.stop_from_web();
        } else {
            r = {"error", "Invalid action. Use \"start\" or \"stop\""};
        }
        return json_response({{"status", r.status}, {"message", r.message}});
    } catch (const std::exception& e) {
        LOG_ERROR("UDP audio control error: {}", e.what());
        return json_response({{"status", "error"}, {"message", fmt::format("UDP audio control failed: {}", e.what())}});
    }
}

// "reason" lets the client tell this refusal apart from other errors.
HttpResponse refused_while_alerting(const std::string& device_type, const std::string& value) {
    LOG_INFO("Blocked audio {} device change to '{}' due to active alerts", device_type, value);
    return json_response({{"status", "error"},
                          {"message", fmt::format("Cannot change audio {} device while alerts are active. Please wait "
                                                  "for all alerts to complete.",
                                                  device_type)},
                          {"reason", "active_alerts"}});
}

// A missing value becomes "None". The alert check comes before any change, so a refused request
// leaves everything as it was.
HttpResponse switch_device(app::Runtime& rt, input::AudioInput& audio, input::NetworkInput& network,
                           const std::string& device_type, const Json& body) {
    const std::string device_name = body.is_object() && body.contains("value") ? text_of(body["value"]) : "None";
    if (audio.has_active_alerts()) return refused_while_alerting(device_type, device_name);
    try {
        // Selecting a network input closes physical capture, enables network audio and stores the
        // device, but does not start the source; the reply asks the user to press Start.
        if (device_type == "input" && input::is_network_audio_input(device_name)) {
            LOG_INFO("{} selected - switching to network audio mode", device_name);
            audio.close_capture_stream();
            rt.settings.update([&](app::Settings& s) {
                s.udp_audio_enabled = 1;
                s.input_device_name = device_name;
                if (device_name == input::kRtpViaUdp) s.audio_sample_rate = input::RTP_SAMPLE_RATE;
            });
            if (device_name == input::kRtpViaUdp) {
                LOG_INFO("Audio sample rate set to {} Hz for RTP ingress", input::RTP_SAMPLE_RATE);
            }
            rt.settings.write_config();
            return json_response(
                {{"status", "success"},
                 {"message", fmt::format("{} selected. Configure settings below and click Start.", device_name)}});
        }
        // Switching an input away from network audio disables and stops it and writes the config
        // before the physical switch; output switches skip this step. If safe_device_switch then
        // throws, the disabled state stays written.
        if (device_type == "input" && rt.settings.get()->udp_audio_enabled) {
            LOG_INFO("Disabling UDP audio to switch to physical device");
            rt.settings.update([](app::Settings& s) { s.udp_audio_enabled = 0; });
            network.stop_quietly();
            rt.settings.write_config();
        }
        audio.safe_device_switch(device_type, device_name);
        rt.settings.write_config();
        return json_response({{"status", "success"}});
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Full exception details:", e);
        return json_response(
            {{"status", "error"}, {"message", fmt::format("Failed to switch to device '{}': {}", device_name, e.what())}});
    }
}

}  // namespace

void register_audio_routes(app::Runtime& rt, input::AudioInput& audio, input::NetworkInput& network) {
    auto& routes = rt.routes;
    routes.add("GET", "/api/udp_audio_status", "udp_audio_status",
               [&rt, &network](const HttpRequest&) { return json_response(status_object(rt, network)); });
    // Not a JSON-body route: every failure, a body that is not JSON included,
    // is answered as an error object with HTTP 200.
    routes.add("POST", "/api/udp_audio_settings", "update_udp_audio_settings",
               [&rt](const HttpRequest& req) { return update_settings(rt, req); });
    // Control and device-switch requests go through app::json_body_route, unlike the settings
    // route above.
    routes.add("POST", "/api/udp_audio_control", "udp_audio_control",
               app::json_body_route([&network](const HttpRequest&, const Json& body) { return control(network, body); }));
    routes.add("POST", "/api/audio_input_device", "update_audio_input_device",
               app::json_body_route([&rt, &audio, &network](const HttpRequest&, const Json& body) {
                   return switch_device(rt, audio, network, "input", body);
               }));
    routes.add("POST", "/api/audio_output_device", "update_audio_output_device",
               app::json_body_route([&rt, &audio, &network](const HttpRequest&, const Json& body) {
                   return switch_device(rt, audio, network, "output", body);
               }));
}

}  // namespace hk::web
