#pragma once

// Tone-set synchronisation from the Zel service: tones.cfg is rebuilt from the
// service's pager groups, keeping the keys that only exist locally, and the
// service's polling period becomes the refresh interval. The tone table is
// reloaded afterwards whether or not the service answered.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "deliver/zel_client.h"
#include "util/ini_file.h"

namespace hk::app {
class Tones;
}

namespace hk::deliver {

// Keys the synchronisation always takes from the service.
bool is_zel_owned_key(std::string_view key);

// A service value as tones.cfg stores it: strings unchanged, integers in
// decimal, other numbers shortest with ".0" when whole, True/False, null as
// "None". Not yet "%"-escaped.
std::string zel_value_text(const ZelJson& value);

// The new tones.cfg for the service's list of pager groups; `old` is the
// current file (none when missing or unusable). Throws for a group that lacks
// a member it needs.
std::string build_zel_tones_file(const ZelJson& pager_groups,
                                 const std::optional<util::IniFile>& old);

class ZelToneSync {
  public:
    // `dir` holds tones.cfg.
    ZelToneSync(app::Runtime& runtime, ZelClient& client, app::Tones& tones,
                std::filesystem::path dir = ".");

    void zel_updatetones();

  private:
    // Steps up to the new file; throws on any failure.
    void synchronise(std::optional<ZelJson>& answer);

    app::Runtime& runtime_;
    ZelClient& client_;
    app::Tones& tones_;
    std::filesystem::path dir_;
    std::mutex file_mutex_;  // one rewrite of tones.cfg at a time
};

}  // namespace hk::deliver
