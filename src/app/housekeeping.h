#pragma once

// Working directories and the files kept in them: heartbeat, old-file sweep,
// and the certificate bundle for HTTPS.

#include <filesystem>
#include <string>
#include <string_view>

namespace hk::app {

class Clock;

// How long log files, recordings and the alert history are kept: 30 days.
inline constexpr double kOldFileAgeSeconds = 2592000.0;

// Replaces logfiles/heartbeat.log with the current epoch time.
void write_heartbeat(const std::filesystem::path& logfiles_dir, double now);

// Deletes regular files older than 30 days from the log directory, then from
// the recordings directory; stops at the first failure (logged).
void delete_old_files(const std::filesystem::path& logfiles_dir,
                      const std::filesystem::path& recordings_dir, double now);

// Where recordings are written: `audio` under the working directory, which is
// not the audio directory beside the logs when started from elsewhere.
inline std::filesystem::path recordings_dir() {
    return "audio";
}

// The sweep of the process: the log directory in use and the recordings directory.
void delete_old_files(double now);

// Downloads the CA bundle to `target`, verifying against the current one;
// keeps the old file on any failure. Bounded by `timeout_seconds`.
bool update_cacert(const std::string& url, const std::filesystem::path& target,
                   long timeout_seconds = 15);

// Atomically replaces `path` with `content`, written first to `path` plus
// `temp_suffix`; writers that may run at the same time use suffixes of their own.
void replace_file(const std::filesystem::path& path, const std::string& content,
                  std::string_view temp_suffix = ".part");

}  // namespace hk::app
