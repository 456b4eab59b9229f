/*
 * Replaces the tags in alert texts. apply does the replacing in a fixed order and runs every
 * substituted value through a clean function: the identity for e-mail texts and clean_for_shell
 * for commands. The two audio tags are derived from one file name by swapping its .mp3 or .wav
 * ending, and times are rendered in local time by format_alert_time.
 */
#include "detect/template_tags.h"

#include <string_view>

#include "util/text.h"

namespace hk::detect {

namespace {

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

template <typename Clean>
std::string apply(const std::string& text, const std::string& description,
                  std::optional<double> alert_time, const std::string& file_name, Clean clean) {
    if (text.empty()) return text;
    std::string out = util::replace_all(text, "[d]", clean(description));
    // Without a time, "[t]" stays in the text as written.
    if (alert_time) out = util::replace_all(out, "[t]", clean(format_alert_time(*alert_time)));
    // Without a file name, "[mp3]" and "[wav]" stay in the text as written.
    if (!file_name.empty()) {
        std::string mp3 = file_name;
        std::string wav = file_name;
        // "alert_1.mp3" gives "alert_1.wav" for the wav tag; a name with neither ending fills both
        // tags with the name unchanged.
        if (ends_with(file_name, ".mp3")) {
            wav = util::replace_all(file_name, ".mp3", ".wav");
        } else if (ends_with(file_name, ".wav")) {
            mp3 = util::replace_all(file_name, ".wav", ".mp3");
        }
        out = util::replace_all(out, "[mp3]", clean(mp3));
        out = util::replace_all(out, "[wav]", clean(wav));
    }
    return out;
}

}  // namespace

std::string format_alert_time(double epoch_seconds) {
    return util::format_local_time(epoch_seconds, "%H:%M:%S on %m/%d/%y");
}

std::string clean_for_shell(const std::string& value) {
    // Each listed character becomes an underscore, so "a;b" gives "a_b" and the length never
    // changes.
    static constexpr std::string_view kSpecial = "'\"`$;&|<>()#\\%^\n\r";
    std::string out = value;
    for (char& c : out) {
        if (kSpecial.find(c) != std::string_view::npos) c = '_';
    }
    return out;
}

std::string apply_template_tags(const std::string& text, const std::string& description,
                                std::optional<double> alert_time, const std::string& file_name) {
    // The identity keeps values exactly as given.
    return apply(text, description, alert_time, file_name, [](const std::string& v) { return v; });
}

std::pair<std::string, std::string> apply_email_template_tags(const std::string& subject,
                                                              const std::string& body,
                                                              const std::string& description,
                                                              std::optional<double> alert_time,
                                                              const std::string& file_name) {
    // Subject and body are filled separately from the same values.
    return {apply_template_tags(subject, description, alert_time, file_name),
            apply_template_tags(body, description, alert_time, file_name)};
}

std::string apply_command_template_tags(const std::string& text, const std::string& description,
                                        std::optional<double> alert_time,
                                        const std::string& file_name) {
    // Only the substituted values are cleaned; the template text's own characters go through
    // untouched.
    return apply(text, description, alert_time, file_name, clean_for_shell);
}

}  // namespace hk::detect
