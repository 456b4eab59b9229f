#pragma once

// Sound devices as Harkwell remembers them: by name, because the library's
// indices move when devices come and go.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hk::input {

struct DeviceEntry {
    int id = 0;  // position among host API 0's devices; the stream's device index
    std::string name;
    std::optional<std::string> pulse_source_name;  // PulseAudio inputs only
    std::optional<std::string> pulse_sink_name;     // PulseAudio outputs only

    bool operator==(const DeviceEntry&) const = default;
};

using DeviceList = std::vector<DeviceEntry>;

// A device name counts only when it is not empty (an empty setting is no name).
inline bool has_name(const std::optional<std::string>& name) { return name && !name->empty(); }

// The entry's fields for the device-list log lines.
std::string describe(const DeviceEntry& entry);

struct ResolvedDevice {
    int index = 0;
    std::string name;
    bool settings_changed = false;  // not found by name: the caller stores the name
};

// Name first (among equal names the last one with the configured index, else
// the first), then index, then the first "pulse"/"default" entry, then the
// first entry. Logs how it was found; throws std::runtime_error "No {type}
// devices found" on an empty list, logging "Error getting {type} device: {e}".
ResolvedDevice get_configured_audio_device_index(const DeviceList& devices,
                                                 const std::optional<std::string>& device_name,
                                                 std::optional<long long> device_index,
                                                 std::string_view device_type = "input");

// The first entry whose name equals `name` exactly.
const DeviceEntry* find_device(const DeviceList& devices, std::string_view name);

}  // namespace hk::input
