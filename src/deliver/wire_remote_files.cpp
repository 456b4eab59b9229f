/*
 * Builds the host-key store, uploader and redundancy together; members are built in declaration
 * order, so known_hosts exists before the others take it by reference.
 */
#include "deliver/wire_remote_files.h"

namespace hk::deliver {

RemoteFileParts::RemoteFileParts(app::Runtime& runtime, MailSender& mail)
    : known_hosts("logfiles/known_hosts"),
      uploader(runtime, known_hosts),
      redundancy(runtime, mail, known_hosts) {}

std::unique_ptr<RemoteFileParts> wire_remote_files(app::Runtime& runtime,
                                                   app::StartupHooks& startup, MailSender& mail) {
    auto parts = std::make_unique<RemoteFileParts>(runtime, mail);
    Redundancy* redundancy = &parts->redundancy;
    // The hook holds a raw pointer, so the returned parts must outlive start-up.
    startup.read_redundancy_file = [redundancy] { redundancy->read_redundancy_file(); };
    return parts;
}

}  // namespace hk::deliver
