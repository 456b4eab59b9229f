/*
 * Converts between Section1 of the INI configuration file and the Settings structure, and writes
 * the file back. read_settings fills each field from its key or a default, and it throws
 * SettingsError for a missing section or one of the three mandatory keys. It also normalises a few
 * values. apply_settings_to_ini puts the fields back in their stored text form. SettingsStore
 * serialises its two writers with one mutex, and both reload the file before changing it, so keys
 * they do not set keep their text on disk.
 */
#include "app/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "app/log.h"
#include "util/base64.h"
#include "util/ini_file.h"
#include "util/text.h"

namespace hk::app {

namespace {

// Every setting lives in this one section.
constexpr std::string_view kSection = "Section1";

class Reader {
public:
    explicit Reader(const util::IniFile& ini) : ini_(ini) {}

    // Looks the key up in lower case in Section1; nullopt when absent.
    std::optional<std::string> value(std::string_view key) const {
        return get_config_value_case_insensitive(ini_, kSection, key);
    }
    std::string text(std::string_view key, std::string fallback) const {
        return value(key).value_or(std::move(fallback));
    }
    // An absent key and a value that does not parse both give the fallback, so a typo in the file
    // silently becomes the default.
    long long integer(std::string_view key, long long fallback) const {
        auto v = value(key);
        if (!v) return fallback;
        return util::parse_int(*v).value_or(fallback);
    }
    double decimal(std::string_view key, double fallback) const {
        auto v = value(key);
        if (!v) return fallback;
        return util::parse_double(*v).value_or(fallback);
    }
    // Booleans go through util::parse_bool, with the same fallback for text it rejects.
    bool boolean(std::string_view key, bool fallback) const {
        auto v = value(key);
        if (!v) return fallback;
        return util::parse_bool(*v).value_or(fallback);
    }
    // A mandatory key has no default: absence and unparsable text both throw SettingsError, with a
    // message naming the key or the bad text.
    double mandatory_decimal(std::string_view key) const {
        auto v = value(key);
        if (!v) throw SettingsError("No option '" + std::string(key) + "' in section: 'Section1'");
        auto d = util::parse_double(*v);
        if (!d) throw SettingsError("could not convert string to float: '" + *v + "'");
        return *d;
    }

private:
    const util::IniFile& ini_;
};

// Port 465 gives SSL, port 25 gives none and any other port STARTTLS; this is used only when
// email_security is not in the file.
std::string default_security(long long port) {
    if (port == 465) return "SSL";
    if (port == 25) return "none";
    return "STARTTLS";
}

std::string number_text(long long v) { return std::to_string(v); }

void write_file_atomically(const std::filesystem::path& path, const std::string& content) {
    // A crash or full disk mid-write must not leave a truncated settings file:
    // write a temporary file beside it and rename it over the old one.
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // Mode 0600 because the file holds passwords; fchmod also narrows a leftover temporary file,
    // whose mode open does not change.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write '" + tmp.string() + "'");
    ::fchmod(fd, 0600);
    size_t done = 0;
    while (done < content.size()) {
        // Loops over partial writes and retries on EINTR; any other error removes the temporary
        // file and throws, leaving the old settings untouched.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            std::filesystem::remove(tmp);
            throw std::runtime_error("cannot write '" + tmp.string() + "'");
        }
        done += static_cast<size_t>(n);
    }
    // fsync comes before rename so that the new content is on disk before it replaces the old file
    // under its name.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        std::filesystem::remove(tmp);
        throw std::runtime_error("cannot write '" + tmp.string() + "'");
    }
    std::filesystem::rename(tmp, path);
}

}  // namespace

bool is_five_tone_plan(std::string_view name) {
    // Exact, case-sensitive match against kFiveTonePlans.
    return std::find(kFiveTonePlans.begin(), kFiveTonePlans.end(), name) != kFiveTonePlans.end();
}

std::optional<std::string> get_config_value_case_insensitive(const util::IniFile& ini,
                                                             std::string_view section,
                                                             std::string_view field_name,
                                                             std::optional<std::string> fallback) {
    // Only the field name is lowercased; the section is used as given, and the fallback is
    // returned when the key is absent.
    auto v = ini.get(section, util::to_lower(field_name));
    return v ? v : fallback;
}

std::string decode_password(std::string_view stored) {
    auto bytes = util::base64_decode(stored);
    // Stored passwords are base64. Text that is not valid base64, or that does not decode to
    // UTF-8, gives an empty password rather than an error.
    if (!bytes || !util::is_valid_utf8(*bytes)) return {};
    return *bytes;
}

Settings read_settings(const util::IniFile& ini) {
    if (!ini.has_section(kSection)) throw SettingsError("No section: 'Section1'");
    Reader r(ini);
    Settings s;
    s.zel_api_key = r.text("zel_api_key", "");
    s.email_user = r.text("email_user", "");
    // email_from defaults to email_user, so it must be read after it.
    s.email_from = r.text("email_from", s.email_user);
    s.email_pwd = decode_password(r.text("email_pwd", ""));
    s.email_server = r.text("email_server", "");
    s.email_port = r.integer("email_port", 587);
    // The security default depends on the port read just above: port 465 with no email_security
    // gives SSL.
    s.email_security = r.text("email_security", default_security(s.email_port));
    s.upload_ftp_server = r.text("upload_ftp_server", "");
    s.upload_ftp_port = r.integer("upload_ftp_port", 21);
    s.upload_ftp_username = r.text("upload_ftp_username", "");
    s.upload_ftp_password = decode_password(r.text("upload_ftp_password", ""));
    s.upload_ftp_remote_path = r.text("upload_ftp_remote_path", "");
    s.upload_file_prefix = r.text("upload_file_prefix", "");
    // tone_offset, mp3_bitrate and audio_threshold are the only keys whose absence makes reading
    // fail.
    s.tone_offset = r.mandatory_decimal("tone_offset");
    // mp3_bitrate is mandatory but kept as text, so any value is accepted.
    auto bitrate = r.value("mp3_bitrate");
    if (!bitrate) throw SettingsError("No option 'mp3_bitrate' in section: 'Section1'");
    s.mp3_bitrate = *bitrate;
    s.mp3_loudnorm_enabled = r.integer("mp3_loudnorm_enabled", 1);
    s.mp3_loudnorm_i = r.decimal("mp3_loudnorm_i", -16.0);
    s.mp3_loudnorm_tp = r.decimal("mp3_loudnorm_tp", -1.5);
    s.mp3_loudnorm_lra = r.decimal("mp3_loudnorm_lra", 11.0);
    s.bcc = r.integer("bcc", 0);
    s.copy_from_email = r.integer("copy_from_email", 0);
    s.email_priority = r.text("email_priority", "3");
    s.update_interval = r.decimal("update_interval", 14.0);
    s.audio_channel = r.text("audio_channel", "mono");
    s.email_authentication = r.integer("email_authentication", 1);
    s.keep_wav = r.integer("keep_wav", 0);
    s.allow_remote_access = r.integer("allow_remote_access", 0);
    s.gui_remote_access_port = r.integer("gui_remote_access_port", 8080);
    s.instance_id = r.text("instance_id", "");
    s.email_send_sequential = r.text("email_send_sequential", "none");
    s.max_vox_extend_seconds = r.decimal("max_vox_extend_seconds", 60.0);
    s.udp_audio_enabled = r.integer("udp_audio_enabled", 0);
    s.udp_audio_port = r.integer("udp_audio_port", 4001);
    s.udp_audio_bind_address = r.text("udp_audio_bind_address", "0.0.0.0");
    s.udp_audio_buffer_duration = r.decimal("udp_audio_buffer_duration", 2.0);
    s.rtp_console_port = r.integer("rtp_console_port", 0);
    s.rtp_radio_port = r.integer("rtp_radio_port", 0);
    s.rtp_multicast_group = r.text("rtp_multicast_group", "");
    s.unknown_tone_detection_enabled = r.integer("unknown_tone_detection_enabled", 1);
    s.unknown_tone_tolerance = r.decimal("unknown_tone_tolerance", 0.02);
    s.unknown_atone_minlength = r.decimal("unknown_atone_minlength", 0.8);
    s.unknown_btone_minlength = r.decimal("unknown_btone_minlength", 1.5);
    s.unknown_longtone_minlength = r.decimal("unknown_longtone_minlength", 6.0);
    s.create_zel_pager_group_on_unknown_tone =
        r.integer("create_zel_pager_group_on_unknown_tone", 1);
    // The tone_format check below overwrites this in every case; this read only gives the field a
    // value meanwhile.
    s.tone_format = r.text("tone_format", "EIA");
    s.tone_strength_threshold = r.decimal("tone_strength_threshold", 15.0);
    s.five_tone_tolerance = r.decimal("five_tone_tolerance", 0.02);
    s.input_device_index = r.integer("input_device_index", 0);
    s.output_device_index = r.integer("output_device_index", 0);
    // Read here, but stored only after the finite check below.
    double threshold = r.mandatory_decimal("audio_threshold");
    s.audio_sample_rate = r.integer("audio_sample_rate", 11025);
    s.auto_threshold_enabled = r.boolean("auto_threshold_enabled", false);
    s.auto_threshold_offset = r.decimal("auto_threshold_offset", 10.0);
    s.filter_alpha_fast = r.decimal("filter_alpha_fast", 0.9);
    s.filter_alpha_slow = r.decimal("filter_alpha_slow", 0.0033);
    s.log_level = r.text("log_level", "INFO");
    // Device names stay nullopt when absent, unlike the indexes, which default to 0.
    s.input_device_name = r.value("input_device_name");
    s.output_device_name = r.value("output_device_name");
    s.support_zendesk_ingress_url = r.text("support_zendesk_ingress_url", "");

    // "none" in the file means no instance id; apply_settings_to_ini writes an empty id back as
    // "none".
    if (s.instance_id == "none") s.instance_id.clear();
    // Only the all-lower-case spelling is normalised.
    if (s.email_send_sequential == "verizon") s.email_send_sequential = "Verizon";
    // An infinite or NaN threshold is refused before rounding.
    if (!std::isfinite(threshold)) throw SettingsError("audio_threshold is not a finite number");
    // Rounded half to even, so 12.5 becomes 12 and 13.5 becomes 14. The flag below makes
    // write_config store the threshold as a whole number.
    s.audio_threshold = static_cast<double>(util::round_half_even(threshold));
    s.audio_threshold_integral = true;

    if (auto format = r.value("tone_format")) {
        LOG_INFO("Loading tone_format from config: '{}'", *format);
        // Only names in kFiveTonePlans are kept. Any other value, which also logs a warning, and a
        // missing key both end as EIA.
        if (is_five_tone_plan(*format)) {
            s.tone_format = *format;
            LOG_INFO("Loaded five-tone format: {}", *format);
        } else {
            LOG_WARNING("Invalid tone_format in config: '{}' - using default EIA", *format);
            s.tone_format = "EIA";
        }
    } else {
        s.tone_format = "EIA";
        LOG_INFO("No tone_format in config, using default EIA: No option 'tone_format' in section: 'Section1'");
    }
    return s;
}

Settings load_settings_file(const std::filesystem::path& path) {
    util::IniFile ini;
    try {
        ini = util::IniFile::load(path);
    } catch (const util::IniError& e) {
        // Load failures are rethrown as SettingsError, so callers handle one error type for both
        // reading and parsing.
        throw SettingsError(e.what());
    }
    return read_settings(ini);
}

// Only the fields set below are written; any other key in the section, support_zendesk_ingress_url
// among them, keeps the text already in the file.
void apply_settings_to_ini(const Settings& s, util::IniFile& ini) {
    // Values are stored as read: a "%" in one is written doubled.
    auto set = [&](std::string_view key, const std::string& value) {
        ini.set(kSection, key, util::replace_all(value, "%", "%%"));
    };
    // Decimals go through util::format_decimal and integers through plain decimal text. The two
    // passwords are base64-encoded to mirror decode_password.
    auto dec = [](double v) { return util::format_decimal(v); };
    // An empty index is written as None; a read always leaves both indexes with a value.
    auto index = [](const std::optional<long long>& v) { return v ? number_text(*v) : std::string("None"); };
    set("audio_threshold", s.audio_threshold_integral
                               ? number_text(static_cast<long long>(s.audio_threshold))
                               : dec(s.audio_threshold));
    set("input_device_index", index(s.input_device_index));
    set("output_device_index", index(s.output_device_index));
    set("input_device_name", s.input_device_name.value_or(""));
    set("output_device_name", s.output_device_name.value_or(""));
    set("zel_api_key", s.zel_api_key);
    set("email_user", s.email_user);
    set("email_from", s.email_from);
    set("email_pwd", util::base64_encode(s.email_pwd));
    set("email_server", s.email_server);
    set("email_port", number_text(s.email_port));
    set("email_security", s.email_security);
    set("email_authentication", number_text(s.email_authentication));
    set("tone_offset", dec(s.tone_offset));
    set("email_priority", s.email_priority);
    set("mp3_bitrate", s.mp3_bitrate);
    set("mp3_loudnorm_enabled", number_text(s.mp3_loudnorm_enabled));
    set("mp3_loudnorm_i", dec(s.mp3_loudnorm_i));
    set("mp3_loudnorm_tp", dec(s.mp3_loudnorm_tp));
    set("mp3_loudnorm_lra", dec(s.mp3_loudnorm_lra));
    set("bcc", number_text(s.bcc));
    set("copy_from_email", number_text(s.copy_from_email));
    set("update_interval", dec(s.update_interval));
    set("audio_channel", s.audio_channel);
    set("allow_remote_access", number_text(s.allow_remote_access));
    set("gui_remote_access_port", number_text(s.gui_remote_access_port));
    set("email_send_sequential", s.email_send_sequential);
    set("upload_ftp_server", s.upload_ftp_server);
    set("upload_ftp_port", number_text(s.upload_ftp_port));
    set("upload_ftp_username", s.upload_ftp_username);
    set("upload_ftp_password", util::base64_encode(s.upload_ftp_password));
    set("upload_ftp_remote_path", s.upload_ftp_remote_path);
    set("upload_file_prefix", s.upload_file_prefix);
    set("max_vox_extend_seconds", dec(s.max_vox_extend_seconds));
    set("audio_sample_rate", number_text(s.audio_sample_rate));
    set("log_level", s.log_level);
    set("keep_wav", number_text(s.keep_wav));
    set("auto_threshold_enabled", s.auto_threshold_enabled ? "True" : "False");
    set("auto_threshold_offset", dec(s.auto_threshold_offset));
    set("filter_alpha_fast", dec(s.filter_alpha_fast));
    set("filter_alpha_slow", dec(s.filter_alpha_slow));
    set("udp_audio_enabled", number_text(s.udp_audio_enabled));
    set("udp_audio_port", number_text(s.udp_audio_port));
    set("udp_audio_bind_address", s.udp_audio_bind_address);
    set("udp_audio_buffer_duration", dec(s.udp_audio_buffer_duration));
    set("rtp_console_port", number_text(s.rtp_console_port));
    set("rtp_radio_port", number_text(s.rtp_radio_port));
    set("rtp_multicast_group", s.rtp_multicast_group);
    set("unknown_tone_detection_enabled", number_text(s.unknown_tone_detection_enabled));
    set("unknown_tone_tolerance", dec(s.unknown_tone_tolerance));
    set("unknown_atone_minlength", dec(s.unknown_atone_minlength));
    set("unknown_btone_minlength", dec(s.unknown_btone_minlength));
    set("unknown_longtone_minlength", dec(s.unknown_longtone_minlength));
    set("create_zel_pager_group_on_unknown_tone",
        number_text(s.create_zel_pager_group_on_unknown_tone));
    set("tone_format", s.tone_format);
    set("tone_strength_threshold", dec(s.tone_strength_threshold));
    set("five_tone_tolerance", dec(s.five_tone_tolerance));
    set("instance_id", s.instance_id.empty() ? "none" : s.instance_id);
}

void SettingsStore::edit_file(const std::function<void(util::IniFile&)>& change) {
    // One mutex covers both writers, so an edit and a full save never interleave their load and
    // write.
    std::scoped_lock lock(write_mutex_);
    util::IniFile ini = util::IniFile::load(path_);
    // If change throws, the lock is released and the file is left as it was.
    change(ini);
    write_file_atomically(path_, ini.to_string());
}

void SettingsStore::write_config() {
    std::scoped_lock lock(write_mutex_);
    // Takes the current settings once, so the saved file and the log lines below describe the same
    // snapshot.
    auto s = get();
    // Reloaded from disk so that keys this code does not manage survive the save.
    util::IniFile ini = util::IniFile::load(path_);
    // A file without Section1 is refused rather than given a new section.
    if (!ini.has_section(kSection)) throw util::IniError("No section: 'Section1'");
    apply_settings_to_ini(*s, ini);  // throws before anything is written
    LOG_INFO("Saving tone_format to config: '{}'", s->tone_format);
    LOG_INFO("Saving tone_strength_threshold to config: '{}'",
             util::format_decimal(s->tone_strength_threshold));
    LOG_INFO("Saving five_tone_tolerance to config: '{}'", util::format_decimal(s->five_tone_tolerance));
    write_file_atomically(path_, ini.to_string());
}

}  // namespace hk::app
