#pragma once

// The operating settings of section Section1 of the settings file. A Settings
// value is immutable once published: readers take a snapshot, writers build a
// new value and swap it in whole.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hk::util {
class IniFile;
}

namespace hk::app {

inline constexpr std::array<std::string_view, 8> kFiveTonePlans = {
    "CCIR1", "EEA", "EIA", "ZVEI1", "ZVEI2", "ZVEI3", "DZVEI", "PZVEI"};
bool is_five_tone_plan(std::string_view name);

// Sample rates the web interface may set; outside them the frame length and the
// queue bounds that follow from the rate make no sense.
inline constexpr long long kMinSampleRate = 1000;
inline constexpr long long kMaxSampleRate = 384000;

struct Settings {
    std::string zel_api_key;
    std::string email_user;
    std::string email_from;
    std::string email_pwd;  // decoded
    std::string email_server;
    long long email_port = 587;
    std::string email_security = "STARTTLS";
    std::string upload_ftp_server;
    long long upload_ftp_port = 21;
    std::string upload_ftp_username;
    std::string upload_ftp_password;  // decoded
    std::string upload_ftp_remote_path;
    std::string upload_file_prefix;
    double tone_offset = 0.0;
    std::string mp3_bitrate;
    long long mp3_loudnorm_enabled = 1;
    double mp3_loudnorm_i = -16.0;
    double mp3_loudnorm_tp = -1.5;
    double mp3_loudnorm_lra = 11.0;
    long long bcc = 0;
    long long copy_from_email = 0;
    std::string email_priority = "3";
    double update_interval = 14.0;
    std::string audio_channel = "mono";
    long long email_authentication = 1;
    long long keep_wav = 0;
    long long allow_remote_access = 0;
    long long gui_remote_access_port = 8080;
    std::string instance_id;
    std::string email_send_sequential = "none";
    double max_vox_extend_seconds = 60.0;
    long long udp_audio_enabled = 0;
    long long udp_audio_port = 4001;
    std::string udp_audio_bind_address = "0.0.0.0";
    double udp_audio_buffer_duration = 2.0;
    long long rtp_console_port = 0;
    long long rtp_radio_port = 0;
    std::string rtp_multicast_group;
    long long unknown_tone_detection_enabled = 1;
    double unknown_tone_tolerance = 0.02;
    double unknown_atone_minlength = 0.8;
    double unknown_btone_minlength = 1.5;
    double unknown_longtone_minlength = 6.0;
    long long create_zel_pager_group_on_unknown_tone = 1;
    std::string tone_format = "EIA";
    double tone_strength_threshold = 15.0;
    double five_tone_tolerance = 0.02;
    std::optional<long long> input_device_index = 0;  // none: network input
    std::optional<long long> output_device_index = 0;
    double audio_threshold = 0.0;
    bool audio_threshold_integral = true;  // written without a fraction
    long long audio_sample_rate = 11025;
    bool auto_threshold_enabled = false;
    double auto_threshold_offset = 10.0;
    double filter_alpha_fast = 0.9;
    double filter_alpha_slow = 0.0033;
    std::string log_level = "INFO";
    std::optional<std::string> input_device_name;
    std::optional<std::string> output_device_name;
    std::string support_zendesk_ingress_url;
};

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads Section1 with every default, dependent default and normalisation; logs
// the tone_format lines. Throws SettingsError when a mandatory key is missing
// or malformed or the section is missing.
Settings read_settings(const util::IniFile& ini);
Settings load_settings_file(const std::filesystem::path& path);

// Case-insensitive lookup in an already read file; `fallback` when the section
// or key is missing or unreadable.
std::optional<std::string> get_config_value_case_insensitive(
    const util::IniFile& ini, std::string_view section, std::string_view field_name,
    std::optional<std::string> fallback = std::nullopt);

// Decodes a stored password: lenient Base64 of UTF-8 bytes, else empty.
std::string decode_password(std::string_view stored);

// Holds the current settings and writes them back to the settings file.
class SettingsStore {
public:
    SettingsStore() : current_(std::make_shared<const Settings>()) {}

    std::shared_ptr<const Settings> get() const { return current_.load(); }
    void set(Settings settings) { current_.store(std::make_shared<const Settings>(std::move(settings))); }

    // Applies `change` to a copy of the current settings and publishes it.
    template <typename F>
    std::shared_ptr<const Settings> update(F&& change) {
        std::scoped_lock lock(update_mutex_);
        Settings next = *current_.load();
        change(next);
        auto published = std::make_shared<const Settings>(std::move(next));
        current_.store(published);
        return published;
    }

    void set_path(std::filesystem::path path) { path_ = std::move(path); }
    const std::filesystem::path& path() const { return path_; }

    // Stores the current settings into the file; serialised. Throws on failure;
    // for a missing Section1 or a lone "%" the file is left unchanged.
    void write_config();

    // Applies `change` to the file as it stands (for sections other than
    // Section1) and writes it, serialised with write_config. Throws on failure.
    void edit_file(const std::function<void(util::IniFile&)>& change);

private:
    std::atomic<std::shared_ptr<const Settings>> current_;
    std::mutex update_mutex_;  // serialises read-modify-publish
    std::mutex write_mutex_;   // serialises write_config
    std::filesystem::path path_ = "config.cfg";
};

// The text the settings file holds for the current values, applied to `ini`.
void apply_settings_to_ini(const Settings& s, util::IniFile& ini);

}  // namespace hk::app
