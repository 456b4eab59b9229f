// After a recording: the temporary WAV, the MP3 made from it, one copy per
// pager group, and the start of every group's delivery.

#include <filesystem>
#include <stdexcept>

#include "app/log.h"
#include "detect/alert.h"
#include "detect/alert_events.h"
#include "detect/alert_files.h"
#include "detect/template_tags.h"
#include "util/process.h"
#include "util/text.h"

namespace hk::detect {

namespace {

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// Allows one minute plus twice the audio length. A 30 s recording gets 60 + 2×30 = 120 s.
double ffmpeg_time_limit(double recording_seconds) {
    return 60.0 + 2.0 * recording_seconds;
}

void Alert::process_audio_files(const std::string& temp_wav, const std::string& temp_mp3,
                                double recording_seconds) {
    auto& rt = manager_.runtime_;
    // Conversion runs only when the runtime's ffmpeg flag is exactly 1. Otherwise no MP3 is made,
    // and the per-group MP3 copies later find no source.
    if (rt.ffmpeg != 1) return;
    try {
        auto args = ffmpeg_arguments(*rt.settings.get(), temp_wav, temp_mp3);
        std::string joined;
        for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
        LOG_DEBUG("FFmpeg command: {}", joined);
        // A hung encoder must not keep the alert open: what it leaves is no MP3.
        const double limit = ffmpeg_time_limit(recording_seconds);
        // With no run_and_wait service the code is -1, which is logged as a failure.
        int code =
            manager_.services_.run_and_wait ? manager_.services_.run_and_wait(args, limit) : -1;
        if (code == 0) {
            LOG_INFO("done converting to MP3 {}", format_alert_time(rt.clock.now()));
        } else if (code == util::kTimedOut) {
            LOG_ERROR("FFmpeg conversion stopped after its time limit of {:.0f}s", limit);
            std::error_code ec;
            // The partial MP3 is removed so that create_individual_files finds no source and makes
            // no MP3 copies.
            std::filesystem::remove(temp_mp3, ec);
        } else {
            LOG_ERROR("FFmpeg conversion failed with return code: {}", code);
        }
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in process_audio_files", e);
    }
}

// Copies `source` to each group's own path. The returned map holds description → path only for
// copies actually made, and a later group with the same description overwrites an earlier entry.
// Each copy publishes an AudioFile event keyed by the group's page, with the first group's page as
// the alert.
std::map<std::string, std::string> Alert::create_individual_files(const std::vector<PagerGroup>& groups,
                                                                  const std::string& source,
                                                                  const std::string& ext, const char* kind) {
    std::map<std::string, std::string> made;
    for (const auto& g : groups) {
        std::string target = audio_path(g.description, g.alert_time, "." + ext);
        LOG_INFO("Copying {} file for {}: {}", kind, g.description, file_name(target));
        std::error_code ec;
        // Existence is checked per group. A missing source, such as after no conversion or a
        // timed-out one, only logs a warning and publishes nothing.
        if (std::filesystem::exists(source, ec)) {
            copy_with_times(source, target);
            made[g.description] = target;
            LOG_INFO("Created {} file: {}", kind, file_name(target));
            auto& rt = manager_.runtime_;
            auto e =
                alert_event(rt, app::EventType::AudioFile, page_key(g), page_key(groups.front()));
            e.path = file_name(target);
            e.detail = ext;
            rt.events.publish(e);
        } else {
            LOG_WARNING("Warning: Source {} file not found: {}", kind, source);
        }
    }
    return made;
}

void Alert::execute_post_email_command_for_pager_group(const PagerGroup& group, const std::string& mp3_path) {
    const auto& sv = manager_.services_;
    try {
        auto record = sv.get_tone_record ? sv.get_tone_record(group.description) : std::nullopt;
        // No record, an empty command, or the literal "None" means there is nothing to run, and no
        // event is published.
        if (!record || record->postEmailCommand.empty() || record->postEmailCommand == "None") return;
        std::string command =
            apply_command_template_tags(record->postEmailCommand, group.description, group.alert_time, mp3_path);
        // Throwing sends a missing shell into the catch, so it is published as a failed delivery.
        if (!sv.run_shell) throw std::runtime_error("no shell to run commands");
        sv.run_shell(command);
        LOG_INFO("Post-email command executed for {}: {}", group.description, command);
        // Started, not waited for: "sent" says no more than that it ran.
        manager_.runtime_.events.publish(
            delivery_event(manager_.runtime_, group, "command", "post-alert command", "sent"));
    } catch (const std::exception& e) {
        manager_.runtime_.events.publish(delivery_event(manager_.runtime_, group, "command",
                                                        "post-alert command", "failed", e.what()));
        LOG_EXCEPTION("Error in execute_post_email_command_for_pager_group", e);
    }
}

// Runs once the recording has ended. It writes the samples to the temporary WAV, converts it to
// MP3, and copies the results per group. Then it runs each group's "after" e-mail, Zel audio alert
// and post command, removes the temporary files, and uploads. `groups` must not be empty, because
// its first entry names the temporary files.
void Alert::hand_off(const std::vector<int16_t>& samples, const std::vector<PagerGroup>& groups) {
    auto& rt = manager_.runtime_;
    const auto& sv = manager_.services_;
    auto settings = rt.settings.get();
    const std::string temp_wav = temp_recording_path(groups.front().alert_time);
    // Swaps the four-character ".wav" suffix for ".mp3".
    const std::string temp_mp3 = temp_wav.substr(0, temp_wav.size() - 4) + ".mp3";

    LOG_INFO("writing temporary WAV file for MP3 conversion {}", format_alert_time(rt.clock.now()));
    write_wav(temp_wav, samples, static_cast<int>(settings->audio_sample_rate));
    // The recording length is samples divided by rate. For example, 110250 samples at 11025 Hz is
    // 10 s, which gives a limit of 80 s.
    process_audio_files(
        temp_wav, temp_mp3,
        static_cast<double>(samples.size()) / static_cast<double>(settings->audio_sample_rate));

    auto mp3s = create_individual_files(groups, temp_mp3, "mp3", "MP3");
    if (settings->keep_wav == 1) {
        create_individual_files(groups, temp_wav, "wav", "WAV");
        LOG_INFO("keep_wav enabled - saved WAV files for {} pager groups", groups.size());
    }

    std::vector<std::string> upload;
    for (const auto& g : groups) {
        auto it = mp3s.find(g.description);
        // When no copy was made, the group's expected MP3 path is still passed on, whether or not
        // a file exists there.
        std::string mp3 = it != mp3s.end() ? it->second : audio_path(g.description, g.alert_time, ".mp3");
        upload.push_back(mp3);
        auto record = sv.get_tone_record ? sv.get_tone_record(g.description) : std::nullopt;
        if (record && sv.send_emails_for_pager_group) sv.send_emails_for_pager_group(g, *record, "after", mp3);
        if (sv.send_zel_audio_alert) sv.send_zel_audio_alert(g, mp3);
        execute_post_email_command_for_pager_group(g, mp3);
    }

    // The temporary files go only after every group's copies and deliveries have used them.
    // Removal errors are ignored.
    std::error_code ec;
    std::filesystem::remove(temp_wav, ec);
    std::filesystem::remove(temp_mp3, ec);

    // Upload paths are in the same order as `groups`.
    if (sv.upload_files) sv.upload_files(groups, upload);
    std::string name;
    {
        // to_string is called under the manager's alert list lock, the same lock first_page_key
        // takes to read pager_groups_.
        std::scoped_lock lock(manager_.alert_list_lock_);
        name = to_string();
    }
    LOG_INFO("RECORDING COMPLETE for {} at {}", name, format_alert_time(rt.clock.now()));
}

}  // namespace hk::detect
