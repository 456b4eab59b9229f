#pragma once

// The web interface wired into start-up: the routes of the other subsystems,
// the server built at start-up (its Socket.IO server becomes the runtime's
// emitter) and started by the detection loop.

#include <memory>

#include "app/runtime.h"
#include "app/startup.h"
#include "app/tones.h"
#include "deliver/mail_transport.h"
#include "detect/wire_alerts.h"
#include "detect/wire_detection.h"
#include "input/wire_input.h"
#include "web/web_server.h"

namespace hk::web {

struct WebParts {
    std::unique_ptr<WebServer> server;  // built at start-up
};

std::unique_ptr<WebParts> wire_web(app::Runtime& runtime, app::StartupHooks& startup,
                                   app::Tones& tones, input::InputParts& input,
                                   detect::DetectionParts& detection, detect::AlertParts& alerts,
                                   deliver::MailTransport& mail);

}  // namespace hk::web
