/*
 * Builds the names of an alert's audio files under ./audio and writes or copies those files. Base
 * names join the description, with blanks turned to underscores, to the alert's local time. The
 * temporary recording is named by the first page's time only. Samples become a mono 16-bit WAV
 * through libsndfile, and the encoder's argument vector is built from the settings. Nothing here
 * keeps state between calls.
 */
#include "detect/alert_files.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>

#include <sndfile.h>

#include <stdexcept>

#include "util/text.h"

namespace hk::detect {

// For example, "Fire Dept" becomes "Fire_Dept_" followed by the six underscore-separated time
// fields.
std::string audio_base_name(const std::string& description, double alert_time) {
    return util::replace_all(description, " ", "_") + "_" +
           util::format_local_time(alert_time, "%Y_%m_%d_%H_%M_%S");
}

std::string audio_path(const std::string& description, double alert_time, const std::string& ext) {
    return "./audio/" + audio_base_name(description, alert_time) + ext;
}

std::string temp_recording_path(double primary_alert_time) {
    return "./audio/temp_recording_" + util::format_local_time(primary_alert_time, "%Y_%m_%d_%H_%M_%S") +
           ".wav";
}

void write_wav(const std::filesystem::path& path, const std::vector<int16_t>& samples,
               int sample_rate) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // Passing nullptr to sf_strerror reports why the last sf_open failed.
    if (!f) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    sf_count_t written = sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    int rc = sf_close(f);
    // A short sample count and a failed close are both treated as failure. Either way the file may
    // already exist in part.
    if (written != static_cast<sf_count_t>(samples.size()) || rc != 0) {
        throw std::runtime_error("incomplete write of " + path.string());
    }
}

std::vector<std::string> ffmpeg_arguments(const app::Settings& s, const std::string& wav_path,
                                          const std::string& mp3_path) {
    std::vector<std::string> args = {"ffmpeg", "-y", "-i", wav_path};
    // Only a non-zero flag adds the loudnorm filter. Its three values are written in decimal form.
    if (s.mp3_loudnorm_enabled != 0) {
        args.push_back("-af");
        args.push_back("loudnorm=I=" + util::format_decimal(s.mp3_loudnorm_i) +
                       ":TP=" + util::format_decimal(s.mp3_loudnorm_tp) +
                       ":LRA=" + util::format_decimal(s.mp3_loudnorm_lra));
    }
    // These options must come before the output path, because ffmpeg applies them to the file
    // named after them.
    args.insert(args.end(), {"-ar", std::to_string(s.audio_sample_rate), "-b:a", s.mp3_bitrate, mp3_path});
    return args;
}

void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    struct stat st {};
    // Access and modification times are copied only when stat succeeds. Otherwise the copy keeps
    // the times copy_file gave it.
    if (::stat(from.c_str(), &st) == 0) {
        timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), times, 0);
    }
}

}  // namespace hk::detect
