#pragma once

// The Zel service wired into start-up, the tone refreshes and the alerts: the
// tone-set synchronisation behind updatetones, the pre-alerts, the audio alert
// of each pager group after its recording, and pager groups for unknown tones.

#include <memory>
#include <string>

#include "app/runtime.h"
#include "detect/alert.h"

namespace hk::app {
class Tones;
}

namespace hk::deliver {
class ZelClient;
class ZelTransport;
class ZelToneSync;
class ZelPagerGroups;
}  // namespace hk::deliver

namespace hk::detect {

// Everything the Zel wiring owns; lives until the process ends.
struct ZelWiring {
    ZelWiring(app::Runtime& runtime, app::Tones& tones,
              std::unique_ptr<deliver::ZelTransport> transport);
    ~ZelWiring();

    // Fills the alerts' Zel seams: pre-alerts, audio alerts, unknown-tone
    // pager groups.
    void connect(AlertServices& services);

    app::Runtime& runtime;
    std::unique_ptr<deliver::ZelTransport> transport;
    std::unique_ptr<deliver::ZelClient> client;
    std::unique_ptr<deliver::ZelToneSync> sync;
    std::unique_ptr<deliver::ZelPagerGroups> pager_groups;
};

// The audio alert of one pager group once its MP3 is made: queued on the task
// pool unless the group is an unknown tone or its tone set has no Zel pager
// group. Never throws.
void send_zel_audio_alert_for_pager_group(app::Runtime& runtime, deliver::ZelClient& client,
                                          const PagerGroup& group, const std::string& mp3_path);

// The Zel synchronisation behind `tones`' updatetones; the alerts' seams follow
// with connect(). The service is reached over HTTPS with libcurl, or through
// `transport`.
std::unique_ptr<ZelWiring> wire_zel(app::Runtime& runtime, app::Tones& tones);
std::unique_ptr<ZelWiring> wire_zel(app::Runtime& runtime, app::Tones& tones,
                                    std::unique_ptr<deliver::ZelTransport> transport);

}  // namespace hk::detect
