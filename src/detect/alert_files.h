#pragma once

// Names and making of an alert's audio files: the temporary recording, the MP3
// made from it, and one copy per paged group.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/settings.h"

namespace hk::detect {

// Description with blanks as "_", then "_" and the time as %Y_%m_%d_%H_%M_%S.
std::string audio_base_name(const std::string& description, double alert_time);
// "./audio/" + base name + extension (".wav" or ".mp3").
std::string audio_path(const std::string& description, double alert_time, const std::string& ext);
std::string temp_recording_path(double primary_alert_time);

// Mono 16-bit PCM WAV holding exactly `samples`.
void write_wav(const std::filesystem::path& path, const std::vector<int16_t>& samples,
               int sample_rate);

// The encoder's argument vector, for the settings in force.
std::vector<std::string> ffmpeg_arguments(const app::Settings& s, const std::string& wav_path,
                                          const std::string& mp3_path);

// Copies `from` to `to` keeping its timestamps.
void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace hk::detect
