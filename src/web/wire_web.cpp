/*
 * Registers the mail, audio, level and monitoring routes on the runtime at once, and installs two
 * hooks that build the server later. startup.create_web_app creates the WebServer, makes its
 * Socket.IO server the runtime's emitter and fills the editor hooks. detection's start_web_server
 * adds the active-alert hook and starts listening, so it needs create_web_app to have run first.
 * The hooks hold raw pointers, so the runtime, tones, input, alert parts and the returned WebParts
 * must outlive them.
 */
#include "web/wire_web.h"

#include "web/audio_routes.h"
#include "web/level_routes.h"
#include "web/mail_routes.h"
#include "web/monitoring_routes.h"

namespace hk::web {

std::unique_ptr<WebParts> wire_web(app::Runtime& runtime, app::StartupHooks& startup,
                                   app::Tones& tones, input::InputParts& input,
                                   detect::DetectionParts& detection, detect::AlertParts& alerts,
                                   deliver::MailTransport& mail) {
    auto parts = std::make_unique<WebParts>();
    WebParts* w = parts.get();
    app::Runtime* rt = &runtime;
    app::Tones* t = &tones;
    input::InputParts* in = &input;
    detect::AlertManager* a = &alerts.alerts;

    register_mail_routes(runtime, mail);
    register_audio_routes(runtime, input.audio, input.network);
    // Reads the device lists anew on each call, so route and editor answers reflect the current
    // devices.
    auto device_names = [in] {
        DeviceNames names;
        for (const auto& d : *in->audio.input_devices()) names.inputs.push_back(d.name);
        for (const auto& d : *in->audio.output_devices()) names.outputs.push_back(d.name);
        return names;
    };
    register_level_routes(runtime, detection.state, device_names);

    // Reports 0 clients until create_web_app has built the server.
    register_monitoring_routes(runtime, detection.state, input.network, [w]() -> std::size_t {
        return w->server ? w->server->socketio().connected_clients() : 0;
    });

    startup.create_web_app = [rt, t, w, device_names] {
        w->server = std::make_unique<WebServer>(*rt, default_gui_dir());
        rt->emitter = &w->server->socketio();
        // The editors reload what they change.
        w->server->hooks.exchange.reload_tones_from_file = [t] { t->readtones(); };
        w->server->hooks.exchange.reload_tones = [t] { t->updatetones(); };
        // The settings editor's device lists.
        w->server->hooks.exchange.input_device_names = [device_names] {
            return device_names().inputs;
        };
        w->server->hooks.exchange.output_device_names = [device_names] {
            return device_names().outputs;
        };
    };
    detection.hooks.start_web_server = [w, a] {
        w->server->hooks.active_alerts = [a] { return a->alert_descriptions(); };
        start_web_server(*w->server);
    };
    return parts;
}

}  // namespace hk::web
