#pragma once

// Tone sets: reading the tone-set file (or its remote copy), building each
// record with its frame pattern, and publishing the tone table.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "app/tone_record.h"
#include "app/tone_table.h"
#include "util/ini_file.h"

namespace hk::app {

// Slots of the detection buffer; no frame pattern is longer.
inline constexpr int DETECTION_BUFFER_SIZE = 50;

// Frame length: the power of two nearest to target_time of samples at the
// rate (exponent rounded half to even), at least 1024.
int get_optimal_chunk_size(long long sample_rate, double target_time = 0.2);

// Seconds per frame at the rate.
double frame_time(long long sample_rate);

// A usable tone-set file: its section names in file order and the parsed file.
struct ToneFile {
    std::vector<std::string> sections;
    util::IniFile content;
};

// A section that cannot become a tone set (a required frequency missing or
// malformed); it spoils the whole read.
class ToneSetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The record of one section, with its frame pattern for the sample rate; Active
// is true. Logs the per-section lines; a value with a bad "%" takes its key's
// default, with a warning. Throws ToneSetError.
ToneRecord build_tone_record(const util::IniFile& file, const std::string& section,
                             long long sample_rate);

// The description rules: separators become "_", tab/CR/LF a blank, and
// " - {zel_tone_id}" is removed.
std::string clean_description(std::string_view text, std::string_view zel_tone_id);

class Tones {
public:
    // `dir` holds tones.cfg, remote.cfg and the download file temp.
    explicit Tones(Runtime& rt, std::filesystem::path dir = ".");

    // Wired at start-up, before any refresh runs. True while no alert is in
    // progress; unset: always true.
    std::function<bool()> alert_list_empty;
    // The Zel synchronisation; it ends by calling readtones. Unset: readtones.
    std::function<void()> zel_updatetones;
    // harkwell-scan reads the local file only and never rewrites it.
    bool use_remote = true;
    double fetch_timeout_seconds = 5.0;

    std::optional<ToneFile> readtonefile();
    void readtones();
    void updatetones();
    void reset_tones(double delay, const std::string& description);
    void wait_sec(double seconds);

private:
    std::optional<ToneFile> read_remote(bool& fallback);
    std::optional<ToneFile> read_local();
    // Steps from the changed content to the new table; false when nothing was applied.
    bool apply(const ToneFile& file);
    std::string fetch(const std::string& url);

    Runtime& rt_;
    std::filesystem::path dir_;

    std::mutex file_mutex_;   // one readtonefile at a time (temp, tones.cfg)
    std::mutex state_mutex_;  // guards toneconfig_prev_ and http_proxy_
    std::optional<util::IniFile> toneconfig_prev_;
    std::string http_proxy_;  // once set by remote.cfg, used for every HTTP download
};

}  // namespace hk::app
