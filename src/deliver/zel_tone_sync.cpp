/*
 * Synchronises the local tones.cfg with the pager groups that the Zel service lists. synchronise
 * runs the sync query and takes the polling period from getHKWSetting, storing it as
 * update_interval in minutes. Then, under file_mutex_, it loads the existing tones.cfg, builds the
 * new text with build_zel_tones_file and replaces the file. build_zel_tones_file writes one
 * section per group and copies over every key outside kOwnedKeys from the old section with the
 * same zel_tone_id. zel_updatetones catches and logs any failure of synchronise, then calls
 * readtones in either case.
 */
#include "deliver/zel_tone_sync.h"

#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <stdexcept>

#include "app/housekeeping.h"
#include "app/log.h"
#include "app/runtime.h"
#include "app/tones.h"
#include "deliver/zel_graphql.h"
#include "util/text.h"

namespace hk::deliver {

namespace {

// Keys that build_zel_tones_file never copies from the old file. Every other key in an old
// section, such as one added locally, is carried over to the new section that has the same
// zel_tone_id.
constexpr std::array<std::string_view, 18> kOwnedKeys = {"atone",
                                                         "btone",
                                                         "longtone",
                                                         "gaplength",
                                                         "atonelength",
                                                         "btonelength",
                                                         "description",
                                                         "zel_tone_id",
                                                         "ignore_after",
                                                         "record_delay",
                                                         "release_time",
                                                         "alert_command",
                                                         "longtonelength",
                                                         "record_seconds",
                                                         "tone_tolerance",
                                                         "zel_subscriber_id",
                                                         "post_email_command",
                                                         "playback_during_record"};

// A missing key throws and stops the whole build, so synchronise ends before replace_file and
// tones.cfg stays as it was. A key that is present with a null value is returned and later written
// as None.
const ZelJson& required(const ZelJson& group, const char* key) {
    auto it = group.find(key);
    if (it == group.end())
        throw std::runtime_error(fmt::format("pager group has no '{}': {}", key, group.dump()));
    return *it;
}

// Accepts numbers and numeric strings, trimmed first, so " 5000 " counts as 5000. A missing key,
// another type or unparseable text gives no value, and no value compares unequal to every number.
std::optional<double> as_number(const ZelJson& group, const char* key) {
    auto it = group.find(key);
    if (it == group.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return util::parse_double(util::trim(it->get<std::string>()));
    return std::nullopt;
}

// Only this exact combination marks a five-tone group: type "ab tone" with atone 5000, btone
// 15000, atonelength 1 and btonelength 3. Any other values make it an ordinary AB group.
bool is_five_tone_placeholder(const ZelJson& group, const std::string& type) {
    return type == "ab tone" && as_number(group, "atone") == 5000.0 &&
           as_number(group, "btone") == 15000.0 && as_number(group, "atonelength") == 1.0 &&
           as_number(group, "btonelength") == 3.0;
}

// Exactly five hexadecimal digits in either case: "1A2b3" passes, while "12G45" and "1234" fail.
bool is_five_tone_code(const std::string& code) {
    if (code.size() != 5) return false;
    for (unsigned char c : code) {
        if (!std::isxdigit(c)) return false;
    }
    return true;
}

// Every value is written through this, so a % doubles: 50% is stored as 50%%.
std::string escaped(const std::string& value) {
    return util::replace_all(value, "%", "%%");
}

}  // namespace

bool is_zel_owned_key(std::string_view key) {
    for (auto k : kOwnedKeys) {
        if (k == key) return true;
    }
    return false;
}

// Strings come out bare without quotes, null as None, booleans as True or False, integers as
// digits and floats through format_decimal. Arrays and objects come out as compact JSON, with
// invalid UTF-8 replaced.
std::string zel_value_text(const ZelJson& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) return util::format_decimal(value.get<double>());
    return value.dump(-1, ' ', false, ZelJson::error_handler_t::replace);
}

std::string build_zel_tones_file(const ZelJson& pager_groups,
                                 const std::optional<util::IniFile>& old) {
    if (!pager_groups.is_array())
        throw std::runtime_error("getMutualPagerGroupsList is not a list");

    // zel_tone_id -> old section; the last section with an id wins.
    std::map<std::string, std::string> old_sections;
    if (old) {
        for (const auto& section : old->sections()) {
            if (auto id = old->get(section, "zel_tone_id")) old_sections[*id] = section;
        }
    }

    util::IniFile out;
    // Each kind is numbered on its own in answer order, so long, AB, long gives Longtone1, Tone1,
    // Longtone2. Skipped five-tone groups take no number. Section names can shift between syncs,
    // which is why preserved keys follow zel_tone_id rather than the section name.
    int tone_n = 1, long_n = 1, five_n = 1;
    for (const auto& group : pager_groups) {
        if (!group.is_object())
            throw std::runtime_error("pager group is not an object: " + group.dump());
        const std::string name = zel_value_text(required(group, "name"));
        const std::string id = zel_value_text(required(group, "_id"));
        const std::string type = zel_value_text(required(group, "type"));

        // Any type other than "ab tone", unless it is the five-tone placeholder, is written as a
        // long tone.
        enum class Kind { Two, Long, Five } kind = Kind::Long;
        std::string code, command;
        if (is_five_tone_placeholder(group, type)) {
            const std::string text = zel_value_text(required(group, "alert_command"));
            // "1A2B3 - run.sh" gives code 1A2B3 and command run.sh. Without a dash the whole text
            // is the code and the command stays empty.
            auto dash = text.find('-');
            code = util::trim(text.substr(0, dash));
            if (dash != std::string::npos) command = util::trim(text.substr(dash + 1));
            // A group with a bad code gets no section at all and is only logged.
            if (!is_five_tone_code(code)) {
                LOG_INFO("Skipping tone {} - invalid five-tone code: {}", name, code);
                continue;
            }
            LOG_INFO("Found five-tone pager group: {} with code: {}", name, code);
            kind = Kind::Five;
        } else if (type == "ab tone") {
            kind = Kind::Two;
        }

        const std::string section = kind == Kind::Five  ? fmt::format("FiveTone{}", five_n++)
                                    : kind == Kind::Two ? fmt::format("Tone{}", tone_n++)
                                                        : fmt::format("Longtone{}", long_n++);
        out.add_section(section);

        if (auto it = old_sections.find(id); it != old_sections.end()) {
            for (const auto& key : old->keys(it->second)) {
                if (is_zel_owned_key(key)) continue;
                std::optional<std::string> value;
                // An exception from get_checked drops only that key; the other keys of the section
                // are still carried over.
                try {
                    value = old->get_checked(it->second, key);
                } catch (const std::exception&) {
                    continue;  // an unreadable value is left out
                }
                if (!value) continue;
                LOG_DEBUG("Preserved local field '{}' = '{}' for tone '{}'", key, *value, name);
                out.set(section, key, escaped(*value));
            }
        }

        auto set = [&](const char* key, const std::string& text) {
            out.set(section, key, escaped(text));
        };
        // `take` requires its key, so a group missing any field needed by its kind makes the whole
        // build throw.
        auto take = [&](const char* key) { set(key, zel_value_text(required(group, key))); };
        set("description", name);
        set("zel_tone_id", id);
        set("zel_subscriber_id", zel_value_text(required(group, "subscriberId")));
        // These fields are written for every kind of group.
        for (const char* key :
             {"tone_tolerance", "release_time", "record_seconds", "playback_during_record",
              "ignore_after", "record_delay", "post_email_command"}) {
            take(key);
        }
        switch (kind) {
            // A five-tone section stores the split code and command in place of the raw
            // alert_command text, plus the placeholder tone values taken from the group.
            case Kind::Five:
                set("code", code);
                set("alert_command", command);
                for (const char* key :
                     {"atone", "atonelength", "btone", "btonelength", "gaplength"})
                    take(key);
                break;
            case Kind::Two:
                for (const char* key : {"alert_command", "atone", "atonelength", "btone",
                                        "btonelength", "gaplength"}) {
                    take(key);
                }
                break;
            // A long-tone section gets no alert_command, gaplength, atone or btone from the
            // service.
            case Kind::Long:
                take("longtone");
                take("longtonelength");
                break;
        }
    }
    return out.to_string();
}

ZelToneSync::ZelToneSync(app::Runtime& runtime, ZelClient& client, app::Tones& tones,
                         std::filesystem::path dir)
    : runtime_(runtime), client_(client), tones_(tones), dir_(std::move(dir)) {}

// The answer is handed out through the parameter so that zel_updatetones can still log it when a
// later step throws.
void ZelToneSync::synchronise(std::optional<ZelJson>& answer) {
    answer = client_.run_query(zel_sync_query(), runtime_.settings.get()->zel_api_key);
    if (!answer) throw std::runtime_error("no answer from the Zel service");
    // at() throws when a member is missing, and zel_updatetones catches that.
    const ZelJson& data = answer->at("data");
    const ZelJson& setting = data.at("getHKWSetting");
    const ZelJson& key_value = setting.at("keyValue");
    std::optional<double> seconds;
    if (key_value.is_number()) seconds = key_value.get<double>();
    if (key_value.is_string())
        seconds = util::parse_double(util::trim(key_value.get<std::string>()));
    if (!seconds || !std::isfinite(*seconds)) {
        throw std::runtime_error("pollingSeconds is not a number: " + zel_value_text(key_value));
    }
    const double minutes = *seconds / 60.0;
    // The values are compared exactly and the config is written only on a change: 300 seconds
    // against an update_interval of 5 writes nothing, while 90 seconds stores 1.5 and writes the
    // config.
    if (minutes != runtime_.settings.get()->update_interval) {
        runtime_.settings.update([minutes](app::Settings& s) { s.update_interval = minutes; });
        runtime_.settings.write_config();
    }
    // The polling period has already been stored by the time this is read, so a missing group list
    // still leaves the new interval in place.
    const ZelJson& groups = data.at("getMutualPagerGroupsList");

    // The lock covers the load, the build and the replacement, so two synchronisations cannot
    // interleave their reads and writes of tones.cfg.
    std::scoped_lock lock(file_mutex_);
    const std::filesystem::path path = dir_ / "tones.cfg";
    std::optional<util::IniFile> old;
    std::error_code ec;
    // If exists reports an error, the file counts as absent. A file that fails to parse is also
    // replaced, and then no local keys are kept.
    if (std::filesystem::exists(path, ec)) {
        try {
            old = util::IniFile::load(path);
        } catch (const util::IniError&) {
            LOG_WARNING("Could not read existing tones.cfg file, creating new one");
        }
    }
    std::string text = build_zel_tones_file(groups, old);
    // Written beside the old file and renamed over it: a crash or a full disk
    // never leaves a truncated tones.cfg. The web editor's save has a temporary
    // file of its own, so the two never write into one file.
    app::replace_file(path, text, ".zel.part");
    LOG_INFO("Successfully updated tone info from Zel with local field preservation");
    LOG_INFO("Updated {} pager groups from API", groups.size());
}

void ZelToneSync::zel_updatetones() {
    std::optional<ZelJson> answer;
    try {
        synchronise(answer);
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error while updating tone info from Zel", e);
        LOG_ERROR("{}", answer ? zel_answer_text(answer) : std::string(e.what()));
    }
    // Runs after success and failure alike, so the tones are reread from whatever tones.cfg is now
    // on disk.
    tones_.readtones();
}

}  // namespace hk::deliver
