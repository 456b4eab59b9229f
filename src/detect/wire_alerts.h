#pragma once

// Alerts wired to the tone table, the detection loop, their audio and their
// e-mails. Deliveries that an alert starts are added to the services here.

#include <memory>

#include "app/runtime.h"
#include "app/tones.h"
#include "deliver/alert_mailer.h"
#include "deliver/mail_transport.h"
#include "deliver/wire_remote_files.h"
#include "detect/alert.h"
#include "detect/wire_detection.h"
#include "detect/wire_zel.h"
#include "input/wire_input.h"

namespace hk::detect {

struct AlertParts {
    AlertParts(app::Runtime& runtime, deliver::MailTransport& mail, deliver::Redundancy& redundancy,
               AlertServices services);

    deliver::AlertMailer mailer;
    AlertManager alerts;
};

std::unique_ptr<AlertParts> wire_alerts(app::Runtime& runtime, app::Tones& tones,
                                        DetectionParts& detection, input::InputParts& input,
                                        deliver::MailTransport& mail,
                                        deliver::RemoteFileParts& remote_files, ZelWiring& zel);

}  // namespace hk::detect
