#pragma once

// Settings and tone-set files exchanged with the web interface's editors: read
// as JSON (plain or DES-encrypted tone-set files), written back, and settings
// applied to the running process. Plain functions; the web server's routes
// call them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/route_table.h"
#include "app/runtime.h"

namespace hk::app {

// What the exchange needs from other subsystems, wired by main. An unset hook
// is skipped (empty lists, nothing reloaded).
struct ExchangeHooks {
    // Names of the sound-device lists, PulseAudio entries included, in list order.
    std::function<std::vector<std::string>()> input_device_names;
    std::function<std::vector<std::string>()> output_device_names;
    // Re-reads the tone sets from the tone-set source (after "tones.cfg" was written).
    std::function<void()> reload_tones_from_file;
    // Reloads the tone sets: from Zel when zel_api_key is set, otherwise the tone-set source.
    std::function<void()> reload_tones;
    // Switches five-tone decoding to the named code plan; tone_format already holds it.
    std::function<void(const std::string&)> select_five_tone_plan;
    // Puts the current instance name on the tray menu.
    std::function<void()> update_tray_label;
};

// GET /api/tones_json: [sections map as JSON text, zel_api_key].
HttpResponse send_tones_json(Runtime& rt, std::string_view tonefile, std::string_view key);
// GET /api/config_json: the settings file's sections map with the device
// lists, encoded twice.
HttpResponse send_config_json(Runtime& rt, const ExchangeHooks& hooks);
// POST /api/tones_json with {"data", "filename", "key"}.
HttpResponse receive_tones_json(Runtime& rt, const ExchangeHooks& hooks, const nlohmann::ordered_json& body);
// POST /api/config_json with {"data": "{\"Section1\": {...}}"}; throws (the
// generic error) when a required member is missing or bad, after applying the
// members before it.
HttpResponse receive_config_json(Runtime& rt, const ExchangeHooks& hooks, const nlohmann::ordered_json& body);

// Order of tone-set names: "Tone{n}" by n, "FiveTone{n}" by n + 200, "Longtone{n}"
// by n + 500, anything else last; stable. Throws when a prefix is not followed
// by a whole number.
std::vector<std::string> sort_tonesets(const std::vector<std::string>& names);

// The INI text of tone sets given as {name: {field: value}}, in the order given.
std::string create_tones_config(const nlohmann::ordered_json& tonesets);

// DES-ECB with ";" padding to a multiple of 8 bytes, as the encrypted tone-set
// files are stored.
std::string encrypt_tones_text(std::string_view key, std::string_view text);

}  // namespace hk::app
