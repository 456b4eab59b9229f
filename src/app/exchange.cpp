/*
 * Exchanges settings and tone-set files with the web editor: it sends the config file and tone-set
 * files as JSON, and takes edited ones back. A received tone-set file name must be a bare ".cfg"
 * name. The tone sets are then sorted, turned into INI text and written either plain or, with an
 * 8-character key, encrypted through the shared temp.tmp file. Received settings are first checked
 * for ranges and addresses and then converted member by member inside one settings update. After
 * that the caller's hooks select the five-tone plan, update the tray label and reload the tones.
 * Conversions throw with a message that names the bad value.
 */
#include "app/exchange.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/housekeeping.h"
#include "app/http_json.h"
#include "app/log.h"
#include "util/base64.h"
#include "util/des.h"
#include "util/ini_file.h"
#include "util/text.h"

namespace hk::app {

namespace fs = std::filesystem;

namespace {

// A relative name, so the file lands in the working directory; both the encrypted write and the
// encrypted read go through it.
constexpr const char* kTempFile = "temp.tmp";

// Encrypted reads and writes share temp.tmp; one at a time.
std::mutex& temp_file_mutex() {
    static std::mutex m;
    return m;
}

// Counts UTF-8 characters, not bytes, by skipping continuation bytes (10xxxxxx). For example,
// "abcdefgä" is 9 bytes but 8 characters.
size_t character_count(std::string_view utf8) {
    return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// A name the exchange may only take as a bare file name in the working directory.
bool has_directory_part(std::string_view name) {
    // Both separators are refused, so no name can reach another directory; "." and ".." are
    // refused as bare names.
    return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
           name == ".." || name == ".";
}

// Only the text's tail is lowered, so `suffix` must be given in lowercase. "TONES.CFG" matches
// ".cfg".
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           util::to_lower(text.substr(text.size() - suffix.size())) == suffix;
}

// A file the tone-set editor may write: a ".cfg" name in the working directory
// that is neither the settings file nor the remote or redundancy file.
bool is_tone_set_file_name(std::string_view name, const fs::path& settings_file) {
    // The size test refuses a bare ".cfg" with nothing before the extension.
    if (has_directory_part(name) || name.size() <= 4 || !ends_with_ci(name, ".cfg")) return false;
    const std::string lower = util::to_lower(name);
    if (lower == "remote.cfg" || lower == "redundant.cfg") return false;
    std::error_code ec;
    // weakly_canonical resolves the name against the working directory even when the file does not
    // exist yet. A name that reaches the settings file through a different spelling is refused.
    const fs::path target = fs::weakly_canonical(fs::path(name), ec);
    if (ec) return false;
    const fs::path settings = fs::weakly_canonical(settings_file, ec);
    // If the settings path cannot be resolved, the name is allowed; a name is refused only when
    // its resolved path matches.
    return ec || target != settings;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The message names the path, and the callers catch it and log it.
    if (!in) throw std::runtime_error("No such file or directory: '" + path.string() + "'");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // Truncates any existing file, so a shorter write leaves no old tail.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.flush();
    // The stream is checked after flush, so a failed write surfaces as an exception.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Section name to {key: raw value}; DEFAULT's keys appear in every section.
Json sections_map(const util::IniFile& ini) {
    Json map = Json::object();
    for (const auto& section : ini.sections()) {
        Json keys = Json::object();
        // Values are kept as raw text; a key with no raw value becomes an empty string.
        for (const auto& key : ini.keys(section)) keys[key] = ini.raw(section, key).value_or("");
        map[section] = std::move(keys);
    }
    return map;
}

// The text a received value is stored as.
std::string value_text(const Json& v) {
    // Booleans become "True"/"False" and null becomes "None"; floats go through format_decimal,
    // integers keep their digits, and arrays or objects become their JSON text. For example, true
    // gives "True" and 587 gives "587".
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return util::format_decimal(v.get<double>());
    if (v.is_null()) return "None";
    return to_json_text(v);
}

std::string type_name(const Json& v) {
    // Type names for the conversion error messages; the other types keep the library's own name.
    if (v.is_null()) return "NoneType";
    if (v.is_array()) return "list";
    if (v.is_object()) return "dict";
    return v.type_name();
}

// Whether a finite double truncates to a value a long long holds.
bool fits_integer(double d) {
    // The bounds are ±2^63 with strict tests. 9.2e18 passes, while 9.3e18 and -2^63 itself do not.
    return d > -9223372036854775808.0 && d < 9223372036854775808.0;
}

// Conversions of received settings as the editor sends them; each throws with
// a message naming what was wrong.
long long to_integer(const Json& v) {
    // Booleans count as 1 or 0. Floats are truncated toward zero, so 2.9 gives 2 and -2.9 gives
    // -2. Strings go through parse_int, and one it rejects throws.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d))
            throw std::runtime_error("cannot convert float " + value_text(v) + " to integer");
        if (!fits_integer(d)) throw std::runtime_error("integer out of range: " + value_text(v));
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        if (auto n = util::parse_int(v.get<std::string>())) return *n;
        throw std::runtime_error("invalid literal for int() with base 10: '" + v.get<std::string>() + "'");
    }
    throw std::runtime_error("int() argument must be a string or a number, not '" + type_name(v) + "'");
}

double to_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    // Integers and floats are both read as double.
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        if (auto d = util::parse_double(v.get<std::string>())) return *d;
        throw std::runtime_error("could not convert string to float: '" + v.get<std::string>() + "'");
    }
    throw std::runtime_error("float() argument must be a string or a real number, not '" + type_name(v) + "'");
}

std::string to_password(const Json& v) {
    if (!v.is_string()) throw std::runtime_error("argument should be a bytes-like object or ASCII string, not '" +
                                                 type_name(v) + "'");
    // Passwords arrive base64-encoded and are stored decoded; bad padding or bytes that are not
    // UTF-8 throw.
    auto bytes = util::base64_decode(v.get<std::string>());
    if (!bytes) throw std::runtime_error("Incorrect padding");
    if (!util::is_valid_utf8(*bytes)) throw std::runtime_error("'utf-8' codec can't decode the password");
    return *bytes;
}

// A view over the received Section1 object. It holds a reference, so the Json must outlive it.
// required() throws with the quoted key as its message.
class Section1 {
public:
    explicit Section1(const Json& members) : members_(members) {}
    const Json* find(const char* key) const {
        auto it = members_.find(key);
        return it == members_.end() ? nullptr : &*it;
    }
    const Json& required(const char* key) const {
        if (const Json* v = find(key)) return *v;
        throw std::runtime_error(fmt::format("'{}'", key));
    }

private:
    const Json& members_;
};

// Formats the plan names for the log as a bracketed, quoted, comma-separated list, such as ['A',
// 'B'].
std::string plan_list() {
    std::string out = "[";
    for (size_t i = 0; i < kFiveTonePlans.size(); ++i) {
        out += (i ? ", '" : "'") + std::string(kFiveTonePlans[i]) + "'";
    }
    return out + "]";
}

// Changes that need action outside the settings update. They are filled inside it and acted on
// once the update has returned.
struct Applied {
    std::optional<std::string> five_tone_plan;
    std::optional<std::string> new_log_level;
};

// The received settings in their fixed order; throws at the first required
// member that is missing or bad, leaving the members before it applied.
void apply_settings(const Section1& in, Settings& s, Applied& applied) {
    // Text members are copied with value_text, so a number sent for a text field is stored as its
    // text.
    s.zel_api_key = value_text(in.required("zel_api_key"));
    s.email_user = value_text(in.required("email_user"));
    s.email_from = value_text(in.required("email_from"));
    s.email_pwd = to_password(in.required("email_pwd"));
    s.email_server = value_text(in.required("email_server"));
    s.email_port = to_integer(in.required("email_port"));
    s.email_security = value_text(in.required("email_security"));
    s.email_authentication = to_integer(in.required("email_authentication"));
    s.tone_offset = to_number(in.required("tone_offset"));
    s.email_priority = value_text(in.required("email_priority"));
    s.mp3_bitrate = value_text(in.required("mp3_bitrate"));

    // An optional member that fails to convert keeps its old value with a warning instead of
    // failing the request; a missing one is left alone.
    auto optional_member = [&](const char* key, auto convert, auto& field) {
        const Json* v = in.find(key);
        if (!v) return;
        try {
            field = convert(*v);
        } catch (const std::exception&) {
            LOG_WARNING("Invalid {} in GUI config; keeping current value", key);
        }
    };
    optional_member("mp3_loudnorm_enabled", to_integer, s.mp3_loudnorm_enabled);
    optional_member("mp3_loudnorm_i", to_number, s.mp3_loudnorm_i);
    optional_member("mp3_loudnorm_tp", to_number, s.mp3_loudnorm_tp);
    optional_member("mp3_loudnorm_lra", to_number, s.mp3_loudnorm_lra);

    s.bcc = to_integer(in.required("bcc"));
    s.copy_from_email = to_integer(in.required("copy_from_email"));
    s.update_interval = to_number(in.required("update_interval"));
    s.audio_channel = value_text(in.required("audio_channel"));
    s.allow_remote_access = to_integer(in.required("allow_remote_access"));
    s.gui_remote_access_port = to_integer(in.required("gui_remote_access_port"));
    s.email_send_sequential = value_text(in.required("email_send_sequential"));
    s.upload_ftp_server = value_text(in.required("upload_ftp_server"));
    {
        // Still required, but accepted only when whole: an integer, a finite float with no
        // fraction (21.0 passes, 21.5 does not), or a string that parse_int takes. Anything else
        // keeps the current port rather than throwing.
        const Json& port = in.required("upload_ftp_port");
        bool whole = port.is_number_integer() || (port.is_number_float() && std::isfinite(port.get<double>()) &&
                                                  std::trunc(port.get<double>()) == port.get<double>());
        if (whole || (port.is_string() && util::parse_int(port.get<std::string>()))) {
            s.upload_ftp_port = to_integer(port);
        } else {
            // The port is a number here; a text that is none stays out of it.
            LOG_WARNING("Invalid upload_ftp_port in GUI config; keeping current value");
        }
    }
    s.upload_ftp_username = value_text(in.required("upload_ftp_username"));
    s.upload_ftp_password = to_password(in.required("upload_ftp_password"));
    s.upload_ftp_remote_path = value_text(in.required("upload_ftp_remote_path"));
    s.upload_file_prefix = value_text(in.required("upload_file_prefix"));
    s.instance_id = value_text(in.required("instance_id"));
    {
        long long rate = to_integer(in.required("audio_sample_rate"));
        // With the "RTP via UDP" input, which is judged by the current setting and not a received
        // one, the rate is fixed at 8000. The received value must still convert, or the request
        // fails.
        s.audio_sample_rate = s.input_device_name == "RTP via UDP" ? 8000 : rate;
    }
    // Optional, but a value that is present and fails to convert throws like a required one.
    if (const Json* v = in.find("keep_wav")) s.keep_wav = to_integer(*v);

    // Groups: a missing member ends the group quietly, a bad one the request.
    [&] {
        const Json* v;
        // Each member is read only if the one before it was present, so a missing
        // udp_audio_enabled also skips the port, the address and the duration.
        if (!(v = in.find("udp_audio_enabled"))) return;
        s.udp_audio_enabled = to_integer(*v);
        if (!(v = in.find("udp_audio_port"))) return;
        s.udp_audio_port = to_integer(*v);
        if (!(v = in.find("udp_audio_bind_address"))) return;
        s.udp_audio_bind_address = value_text(*v);
        if (!(v = in.find("udp_audio_buffer_duration"))) return;
        s.udp_audio_buffer_duration = to_number(*v);
    }();
    [&] {
        const Json* v;
        if (!(v = in.find("rtp_console_port"))) return;
        s.rtp_console_port = to_integer(*v);
        if (!(v = in.find("rtp_radio_port"))) return;
        s.rtp_radio_port = to_integer(*v);
        // The multicast group is the only member here that is cleared, not kept, when it is
        // missing.
        v = in.find("rtp_multicast_group");
        s.rtp_multicast_group = v ? value_text(*v) : "";
    }();
    [&] {
        const Json* v;
        if (!(v = in.find("unknown_tone_detection_enabled"))) return;
        s.unknown_tone_detection_enabled = to_integer(*v);
        if (!(v = in.find("unknown_tone_tolerance"))) return;
        s.unknown_tone_tolerance = to_number(*v);
        if (!(v = in.find("unknown_atone_minlength"))) return;
        s.unknown_atone_minlength = to_number(*v);
        if (!(v = in.find("unknown_btone_minlength"))) return;
        s.unknown_btone_minlength = to_number(*v);
        if (!(v = in.find("unknown_longtone_minlength"))) return;
        s.unknown_longtone_minlength = to_number(*v);
    }();

    if (const Json* v = in.find("create_zel_pager_group_on_unknown_tone")) {
        try {
            s.create_zel_pager_group_on_unknown_tone = to_integer(*v);
        } catch (const std::exception&) {
            LOG_WARNING("Invalid create_zel_pager_group_on_unknown_tone in GUI config; keeping current value");
        }
    }

    // The group needs tone_format, tone_strength_threshold and five_tone_tolerance, in that order.
    // The threshold and tolerance are stored even when the format then proves unknown, and a
    // missing member stops the group with a warning.
    [&] {
        const Json* format = in.find("tone_format");
        if (!format) {
            LOG_WARNING("Five-tone settings not provided in GUI data: 'tone_format'");
            return;
        }
        std::string tone_format = value_text(*format);
        const Json* v = in.find("tone_strength_threshold");
        if (!v) {
            LOG_WARNING("Five-tone settings not provided in GUI data: 'tone_strength_threshold'");
            return;
        }
        s.tone_strength_threshold = to_number(*v);
        if (!(v = in.find("five_tone_tolerance"))) {
            LOG_WARNING("Five-tone settings not provided in GUI data: 'five_tone_tolerance'");
            return;
        }
        s.five_tone_tolerance = to_number(*v);
        LOG_INFO("Received tone_format from GUI: '{}'", tone_format);
        LOG_INFO("Available formats: {}", plan_list());
        // Only a known plan is stored and recorded in `applied`, so the hook later selects only
        // that plan.
        if (is_five_tone_plan(tone_format)) {
            s.tone_format = tone_format;
            applied.five_tone_plan = tone_format;
            LOG_INFO("Updated five-tone format to: {}", tone_format);
        } else {
            LOG_WARNING("Invalid tone_format received: '{}' - keeping current format: {}", tone_format, s.tone_format);
        }
    }();

    // One try covers all three values. A bad value stops the rest and skips the summary line,
    // keeping the values set before it. For example, a bad filter_alpha_fast keeps a new offset
    // and leaves filter_alpha_slow as it was.
    try {
        double* fields[] = {&s.auto_threshold_offset, &s.filter_alpha_fast, &s.filter_alpha_slow};
        const char* keys[] = {"auto_threshold_offset", "filter_alpha_fast", "filter_alpha_slow"};
        for (int i = 0; i < 3; ++i) {
            if (const Json* v = in.find(keys[i])) {
                *fields[i] = to_number(*v);
                LOG_DEBUG("Updated {}: {}", keys[i], util::format_decimal(*fields[i]));
            }
        }
        LOG_INFO("Auto threshold advanced settings updated: offset={}, fast_alpha={}, slow_alpha={}",
                 util::format_decimal(s.auto_threshold_offset), util::format_decimal(s.filter_alpha_fast),
                 util::format_decimal(s.filter_alpha_slow));
    } catch (const std::exception& e) {
        LOG_WARNING("Error converting auto threshold advanced settings to float: {}", e.what());
    }

    if (const Json* v = in.find("auto_threshold_enabled")) {
        try {
            // Any non-zero integer turns the switch on, so 2 gives true.
            s.auto_threshold_enabled = to_integer(*v) != 0;
            LOG_INFO("Auto threshold enabled updated: {}", s.auto_threshold_enabled ? "True" : "False");
        } catch (const std::exception&) {
            // an unreadable switch keeps its state
        }
    }

    // log_level is required, and it is recorded in `applied` only when it differs, so logging is
    // set up again only on a change.
    std::string log_level = value_text(in.required("log_level"));
    if (log_level != s.log_level) {
        s.log_level = log_level;
        applied.new_log_level = log_level;
    }
    // The text "none" is stored as an empty instance id.
    if (s.instance_id == "none") s.instance_id.clear();
}

bool write_tones_file(const std::string& filename, const std::string& text) {
    try {
        // A failure is logged and reported as false rather than thrown, so the caller answers with
        // an error.
        replace_file(filename, text);
        LOG_INFO("Successfully wrote tones file: {}", filename);
        return true;
    } catch (const std::exception& e) {
        LOG_EXCEPTION(fmt::format("Error writing tones file {}", filename), e);
        return false;
    }
}

bool write_encrypted_tones_file(const std::string& filename, const std::string& text, const std::string& key) {
    // The length is checked in characters, not bytes, matching the check in send_tones_json.
    if (character_count(key) != 8) {
        LOG_ERROR("Encryption key must be exactly 8 characters");
        return false;
    }
    // The lock is held for the whole write, so a concurrent encrypted read in send_tones_json
    // cannot overwrite or remove temp.tmp midway.
    std::scoped_lock lock(temp_file_mutex());
    try {
        // The text goes through temp.tmp and is read back before it is encrypted. The temp file is
        // removed on success, and on failure its removal ignores errors.
        write_bytes(kTempFile, text);
        std::string cipher = encrypt_tones_text(key, read_bytes(kTempFile));
        write_bytes(filename, cipher);
        fs::remove(kTempFile);
        LOG_INFO("Successfully wrote encrypted tones file: {}", filename);
        return true;
    } catch (const std::exception& e) {
        LOG_EXCEPTION(fmt::format("Error writing encrypted tones file {}", filename), e);
        std::error_code ec;
        fs::remove(kTempFile, ec);
        return false;
    }
}

HttpResponse tones_error(const std::string& message) {
    return json_response({{"status", "error"}, {"message", message}});
}

}  // namespace

// Pads with ';' up to a multiple of 8 bytes. 13 bytes get 3 padding bytes, and 16 get none.
std::string encrypt_tones_text(std::string_view key, std::string_view text) {
    std::string padded(text);
    padded.append((8 - padded.size() % 8) % 8, ';');
    return util::des_ecb_encrypt(key, padded);
}

// Sort keys: "Tone<n>" gives n, "FiveTone<n>" gives n+200, "Longtone<n>" gives n+500, and any
// other name gives 999999. The stable sort keeps the received order among equal keys. For example,
// Tone10, FiveTone1, Tone2, Extra sort to Tone2, Tone10, FiveTone1, Extra.
std::vector<std::string> sort_tonesets(const std::vector<std::string>& names) {
    auto number_after = [](const std::string& name, size_t prefix) {
        auto n = util::parse_int(std::string_view(name).substr(prefix));
        // A prefixed name without a valid number after it throws, which fails the whole tones
        // request.
        if (!n) throw std::runtime_error("invalid literal for int() with base 10: '" + name.substr(prefix) + "'");
        return *n;
    };
    std::vector<std::pair<long long, std::string>> keyed;
    for (const auto& name : names) {
        long long key = 999999;
        if (name.rfind("Tone", 0) == 0) {
            key = number_after(name, 4);
        } else if (name.rfind("FiveTone", 0) == 0) {
            key = number_after(name, 8) + 200;
        } else if (name.rfind("Longtone", 0) == 0) {
            key = number_after(name, 8) + 500;
        }
        keyed.emplace_back(key, name);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [k, name] : keyed) out.push_back(std::move(name));
    return out;
}

// An entry that is not an object still gets an empty section; values are stored as value_text
// gives them.
std::string create_tones_config(const Json& tonesets) {
    util::IniFile ini;
    for (const auto& [name, fields] : tonesets.items()) {
        ini.add_section(name);
        if (!fields.is_object()) continue;
        for (const auto& [field, value] : fields.items()) ini.set(name, field, value_text(value));
    }
    return ini.to_string();
}

HttpResponse send_tones_json(Runtime& rt, std::string_view tonefile, std::string_view key) {
    // A name with a directory part is never read, but it is still answered, with an empty map.
    std::string file = tonefile.empty() ? "tones.cfg" : std::string(tonefile);
    bool refused = has_directory_part(file);
    Json sections = Json::object();
    // Without a key, a missing or unparsable file gives an empty map; errors are logged, not
    // thrown.
    if (key.empty()) {
        std::error_code ec;
        if (!refused && fs::exists(file, ec)) {
            try {
                sections = sections_map(util::IniFile::load(file));
            } catch (const std::exception& e) {
                LOG_EXCEPTION("Error in send_tones_json", e);
            }
        }
    } else {
        LOG_DEBUG("Key length: {}", character_count(key));
        if (character_count(key) != 8) {
            LOG_ERROR("Decryption Error - Key Length Incorrect - Must be Exactly 8 Characters");
        } else {
            std::scoped_lock lock(temp_file_mutex());
            bool decrypted = false;
            std::string plain;
            try {
                if (refused) throw std::runtime_error("No such file or directory: '" + file + "'");
                // The plaintext is written to temp.tmp because the INI loader reads from a file.
                plain = util::des_ecb_decrypt(key, read_bytes(file));
                write_bytes(kTempFile, plain);
                decrypted = true;
            } catch (const std::exception& e) {
                LOG_EXCEPTION("Error in send_tones_json", e);
            }
            if (decrypted) {
                try {
                    // A wrong key gives bytes that are no text.
                    if (!util::is_valid_utf8(plain)) throw util::IniError("not UTF-8 text");
                    sections = sections_map(util::IniFile::load(kTempFile));
                } catch (const std::exception&) {
                    LOG_ERROR("Decryption Error - Error Decrypting File - Please Check Key");
                }
                // temp.tmp is removed whether or not parsing succeeded, but only after a
                // successful decrypt wrote it.
                try {
                    fs::remove(kTempFile);
                } catch (const std::exception& e) {
                    LOG_EXCEPTION("Error in send_tones_json", e);
                }
            }
        }
    }
    // The answer is a two-element array: the sections as JSON text, followed by the current
    // zel_api_key.
    return json_response(Json::array({to_json_text(sections), rt.settings.get()->zel_api_key}));
}

HttpResponse send_config_json(Runtime& rt, const ExchangeHooks& hooks) {
    // Unlike the tone file, a missing config file or a missing Section1 throws to the caller.
    util::IniFile ini = util::IniFile::load(rt.config_file_path);
    if (!ini.has_section("Section1")) throw std::runtime_error("No section: 'Section1'");
    Json map = sections_map(ini);
    Json inputs = Json::array(), outputs = Json::array();
    // Each device list stays empty when its hook is unset.
    if (hooks.input_device_names) {
        for (auto& n : hooks.input_device_names()) inputs.push_back(n);
    }
    if (hooks.output_device_names) {
        for (auto& n : hooks.output_device_names()) outputs.push_back(n);
    }
    // The device lists are added only to the answer's Section1; the file is not changed.
    map["Section1"]["Input Devices"] = std::move(inputs);
    map["Section1"]["Output Devices"] = std::move(outputs);
    return double_encoded_response(map);
}

HttpResponse receive_tones_json(Runtime& rt, const ExchangeHooks& hooks, const Json& body) {
    try {
        auto text_member = [&](const char* name) {
            // A missing or null member reads as empty, which the check below treats as absent.
            if (!body.is_object() || !body.contains(name) || body[name].is_null()) return std::string();
            return value_text(body[name]);
        };
        std::string data_text = text_member("data");
        std::string filename = text_member("filename");
        std::string key = text_member("key");
        if (data_text.empty() || filename.empty()) {
            LOG_ERROR("Missing required data or filename in tones request");
            return tones_error("Missing data or filename");
        }
        if (!is_tone_set_file_name(filename, rt.config_file_path)) {
            LOG_WARNING("Refused to write tone sets to '{}': not a tone-set file", filename);
            return tones_error("Invalid file name: " + filename);
        }

        Json data;
        try {
            data = Json::parse(data_text);
            if (!data.is_object()) throw std::runtime_error("the tone sets must be a JSON object");
        } catch (const std::exception& e) {
            LOG_ERROR("Invalid JSON data in tones request: {}", e.what());
            return tones_error("Invalid JSON data");
        }
        LOG_DEBUG("Received tones data for {} tonesets", data.size());

        std::vector<std::string> names;
        for (auto& [name, fields] : data.items()) {
            // amr_emails is dropped from each tone set before the file is written.
            if (fields.is_object()) fields.erase("amr_emails");
            names.push_back(name);
        }
        Json sorted = Json::object();
        for (const auto& name : sort_tonesets(names)) sorted[name] = data[name];
        std::string text = create_tones_config(sorted);

        // An empty key writes plain text. Any other key encrypts, and a key that is not 8
        // characters makes the write fail.
        bool written = key.empty() ? write_tones_file(filename, text) : write_encrypted_tones_file(filename, text, key);
        if (!written) return tones_error("Failed to write tones file");
        // Only the exact name tones.cfg triggers a reload; any other tone-set file is just
        // written.
        if (filename == "tones.cfg") {
            LOG_INFO("Reloading tones configuration");
            if (hooks.reload_tones_from_file) hooks.reload_tones_from_file();
        }
        return json_response({{"status", "success"}});
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in receive_tones_json", e);
        return tones_error(std::string("Internal error: ") + e.what());
    }
}

namespace {

// Integer settings with the range they are used in; a value outside it would be
// cut or wrapped (a port of 65536 binding port 0).
struct IntegerRange {
    const char* key;
    long long min;
    long long max;
};
constexpr IntegerRange kIntegerRanges[] = {
    {"email_port", 1, 65535},
    {"upload_ftp_port", 1, 65535},
    {"gui_remote_access_port", 1, 65535},
    {"udp_audio_port", 1, 65535},
    {"rtp_console_port", 0, 65535},
    {"rtp_radio_port", 0, 65535},
    {"audio_sample_rate", kMinSampleRate, kMaxSampleRate},
};
constexpr const char* kIntegerKeys[] = {
    "email_port",
    "email_authentication",
    "mp3_loudnorm_enabled",
    "bcc",
    "copy_from_email",
    "allow_remote_access",
    "gui_remote_access_port",
    "upload_ftp_port",
    "audio_sample_rate",
    "keep_wav",
    "udp_audio_enabled",
    "udp_audio_port",
    "rtp_console_port",
    "rtp_radio_port",
    "unknown_tone_detection_enabled",
    "create_zel_pager_group_on_unknown_tone",
    "auto_threshold_enabled",
};

// The first received value that is out of range, as the message to answer;
// values that do not convert at all are left to the conversions.
std::optional<std::string> out_of_range(const Json& members) {
    // First pass: a finite float too large for long long gets its own message here, because
    // to_integer would only throw for it. Infinite or NaN values pass and fail later in the
    // conversion.
    for (const char* key : kIntegerKeys) {
        auto it = members.find(key);
        if (it == members.end()) continue;
        if (it->is_number_float() && std::isfinite(it->get<double>()) &&
            !fits_integer(it->get<double>())) {
            return fmt::format("{} is out of range: {}", key, value_text(*it));
        }
    }
    // Second pass: keys with bounds, where values that do not convert are skipped. An email_port
    // of 70000 gives "email_port must be between 1 and 65535: 70000", while 0 passes for
    // rtp_console_port.
    for (const auto& range : kIntegerRanges) {
        auto it = members.find(range.key);
        if (it == members.end()) continue;
        long long value;
        try {
            value = to_integer(*it);
        } catch (const std::exception&) {
            continue;
        }
        if (value < range.min || value > range.max) {
            return fmt::format("{} must be between {} and {}: {}", range.key, range.min, range.max,
                               value_text(*it));
        }
    }
    // When present, the bind address must be a string holding an IPv4 address; a number or null
    // fails.
    if (auto it = members.find("udp_audio_bind_address"); it != members.end()) {
        if (!it->is_string() || !util::is_ipv4_address(it->get<std::string>())) {
            return "udp_audio_bind_address must be an IPv4 address: " + value_text(*it);
        }
    }
    // A null or blank group passes; anything else must be an IPv4 multicast address.
    if (auto it = members.find("rtp_multicast_group"); it != members.end() && !it->is_null()) {
        std::string group = it->is_string() ? util::trim(it->get<std::string>()) : value_text(*it);
        if (!group.empty() && !util::is_ipv4_multicast(group)) {
            return "rtp_multicast_group must be an IPv4 multicast address: " + value_text(*it);
        }
    }
    return std::nullopt;
}

}  // namespace

HttpResponse receive_config_json(Runtime& rt, const ExchangeHooks& hooks, const Json& body) {
    // `data` must be JSON sent as a string, not as an object; otherwise the request throws with
    // the member's name.
    if (!body.is_object() || !body.contains("data") || !body["data"].is_string()) {
        throw std::runtime_error("'data'");
    }
    Json data = Json::parse(body["data"].get<std::string>());
    // at() throws when Section1 is missing.
    const Json& members = data.at("Section1");
    if (!members.is_object()) throw std::runtime_error("Section1 is not an object");
    // The checks run before any change, so a refused request leaves the settings as they were and
    // answers 400.
    if (auto refused = out_of_range(members)) {
        LOG_WARNING("Settings not saved: {}", util::escape_control(*refused));
        return json_response({{"status", "error"}, {"message", *refused}}, 400);
    }

    Applied applied;
    std::exception_ptr failure;
    // The exception is captured rather than thrown out of the update, so update() itself returns
    // normally. The members applied before the failure have already been set on `s`.
    rt.settings.update([&](Settings& s) {
        try {
            apply_settings(Section1(members), s, applied);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // The plan hook runs even when a later member failed, since the plan was already stored. The
    // failure is then rethrown, and the config file is not written.
    if (applied.five_tone_plan && hooks.select_five_tone_plan) hooks.select_five_tone_plan(*applied.five_tone_plan);
    if (failure) std::rethrow_exception(failure);

    if (applied.new_log_level) {
        LOG_INFO("Log level changed to: {}", *applied.new_log_level);
        // Logging is set up again only after the update has finished.
        setup_logging(*applied.new_log_level);
        LOG_INFO("Logging reinitialized at level: {}", *applied.new_log_level);
    }
    LOG_INFO("About to write config - fivetone_tone_format = '{}'", rt.settings.get()->tone_format);
    // The config file is written only once every member has been applied; the tray label and tone
    // reload hooks follow, each only if it is set.
    rt.settings.write_config();
    if (hooks.update_tray_label) hooks.update_tray_label();
    if (hooks.reload_tones) hooks.reload_tones();
    return json_response({{"status", "success"}});
}

}  // namespace hk::app
