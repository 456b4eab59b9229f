#pragma once

// Pager groups for unknown tones: an unknown tone becomes a pager group at Zel,
// named after its frequencies, and a provisional "bridge" entry in the tone
// table keeps the unknown-tone detector from reporting it again until the
// next synchronisation brings the group down as a real tone set.

#include <mutex>
#include <set>
#include <string>

#include "app/tone_record.h"

namespace hk::app {
struct Runtime;
}

namespace hk::deliver {

class ZelClient;

class ZelPagerGroups {
  public:
    ZelPagerGroups(app::Runtime& runtime, ZelClient& client) : runtime_(runtime), client_(client) {}

    // Runs on a detached thread of its own; never throws.
    void zel_unknown_tone_worker(const app::ToneRecord& record);

    void zel_try_create_pager_group_from_unknown_tone(const app::ToneRecord& record);

    void zel_inject_synthetic_bridge_tone(const std::string& name, const std::string& id,
                                          double atone, double btone, double longtone);

  private:
    app::Runtime& runtime_;
    ZelClient& client_;

    // Names of the pager groups being created now: further reports of the same
    // tone start no second creation, so one tone makes one pager group.
    std::mutex in_flight_mutex_;
    std::set<std::string> in_flight_;
};

}  // namespace hk::deliver
