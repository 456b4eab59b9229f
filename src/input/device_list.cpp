/*
 * Formats device entries for logs and resolves a configured device against a list. The resolver
 * tries an exact name, then the configured index, then a name containing "pulse" or "default",
 * then the first entry; only a name match leaves settings_changed false.
 */
#include "input/device_list.h"

#include <cctype>
#include <stdexcept>

#include "app/log.h"

namespace hk::input {

std::string describe(const DeviceEntry& e) {
    // Double braces are literal braces in fmt, so the text reads {'id': 3, 'name': '...'}.
    std::string text = fmt::format("{{'id': {}, 'name': '{}'", e.id, e.name);
    if (e.pulse_source_name) text += fmt::format(", 'pulse_source_name': '{}'", *e.pulse_source_name);
    if (e.pulse_sink_name) text += fmt::format(", 'pulse_sink_name': '{}'", *e.pulse_sink_name);
    return text + "}";
}

// The pointer refers into `devices` and is valid only while that vector lives unchanged.
const DeviceEntry* find_device(const DeviceList& devices, std::string_view name) {
    for (const auto& d : devices) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

ResolvedDevice get_configured_audio_device_index(const DeviceList& devices,
                                                 const std::optional<std::string>& device_name,
                                                 std::optional<long long> device_index,
                                                 std::string_view device_type) {
    try {
        if (has_name(device_name)) {
            const DeviceEntry* match = nullptr;
            for (const auto& d : devices) {
                if (d.name != *device_name) continue;
                // The first equal name wins unless a later one also has the configured index: A at
                // 2 and A at 5 with index 5 pick 5, with index 7 pick 2.
                if (!match || (device_index && d.id == *device_index)) match = &d;
            }
            if (match) {
                LOG_INFO("Found {} device by name: '{}' at index {}", device_type, match->name, match->id);
                return {match->id, match->name, false};
            }
        }
        if (device_index) {
            for (const auto& d : devices) {
                if (d.id == *device_index) {
                    LOG_INFO("Found {} device by index: {} ('{}')", device_type, *device_index, d.name);
                    return {d.id, d.name, true};
                }
            }
        }
        for (const auto& d : devices) {
            std::string lower = d.name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // "pulse" is matched in its original case, "default" on the lowercased copy, so
            // "Default" qualifies but "Pulse" alone does not.
            if (d.name.find("pulse") != std::string::npos || lower.find("default") != std::string::npos) {
                LOG_INFO("Using default {} device: '{}' at index {}", device_type, d.name, d.id);
                return {d.id, d.name, true};
            }
        }
        if (!devices.empty()) {
            const auto& d = devices.front();
            LOG_WARNING("Using first available {} device: '{}' at index {}", device_type, d.name, d.id);
            return {d.id, d.name, true};
        }
        // This throw also passes through the catch below, so it is logged before rethrowing.
        throw std::runtime_error(fmt::format("No {} devices found", device_type));
    } catch (const std::exception& e) {
        LOG_ERROR("Error getting {} device: {}", device_type, e.what());
        throw;
    }
}

}  // namespace hk::input
