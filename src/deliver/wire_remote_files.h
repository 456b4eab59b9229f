#pragma once

// Uploads and the redundant twin: both reach file servers, and their SFTP
// connections share one host-key store (logfiles/known_hosts under the run
// directory). Reads redundant.cfg at start-up step 22.

#include <memory>

#include "app/runtime.h"
#include "app/startup.h"
#include "deliver/known_hosts.h"
#include "deliver/mail_transport.h"
#include "deliver/redundancy.h"
#include "deliver/uploader.h"

namespace hk::deliver {

struct RemoteFileParts {
    RemoteFileParts(app::Runtime& runtime, MailSender& mail);

    KnownHosts known_hosts;
    Uploader uploader;
    Redundancy redundancy;
};

std::unique_ptr<RemoteFileParts> wire_remote_files(app::Runtime& runtime,
                                                   app::StartupHooks& startup, MailSender& mail);

}  // namespace hk::deliver
