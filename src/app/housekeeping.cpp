/*
 * Keeps working files current and tidy. replace_file writes content to a sibling temporary file
 * and renames it over the target, and both the heartbeat and the downloaded certificate bundle go
 * through it. delete_old_files sweeps the log directory and then the recordings directory,
 * removing regular files whose modification time is more than kOldFileAgeSeconds before the
 * caller's `now`. update_cacert fetches a new bundle with libcurl. write_heartbeat,
 * delete_old_files and update_cacert catch and log their own exceptions.
 */
#include "app/housekeeping.h"

#include <sys/stat.h>

#include <curl/curl.h>

#include <chrono>
#include <fstream>

#include "app/log.h"

namespace hk::app {

namespace {

// The test in sweep is strictly greater, so a file exactly at the limit is kept.
constexpr double kMaxAgeSeconds = kOldFileAgeSeconds;

// Epoch seconds with a nanosecond fraction, e.g. tv_sec 100 and tv_nsec 500000000 give 100.5; a
// failed stat throws with errno attached.
double mtime_seconds(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::filesystem::filesystem_error("stat", p, std::error_code(errno, std::generic_category()));
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Looks only at direct entries and removes only regular files; the first error from iteration,
// stat or remove stops the sweep partway.
void sweep(const std::filesystem::path& dir, double now) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (now - mtime_seconds(entry.path()) > kMaxAgeSeconds && entry.is_regular_file()) {
            std::filesystem::remove(entry.path());
        }
    }
}

// libcurl write callback: appends each chunk to the string given as WRITEDATA and returns the full
// byte count, which tells libcurl the chunk was accepted.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

// The inner scope closes the stream before rename, and the check after flush catches open or write
// failures. Because the temporary is in the same directory, rename swaps the whole file at once.
void replace_file(const std::filesystem::path& path, const std::string& content,
                  std::string_view temp_suffix) {
    std::filesystem::path tmp = path;
    tmp += temp_suffix;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, path);
}

void write_heartbeat(const std::filesystem::path& logfiles_dir, double now) {
    try {
        replace_file(logfiles_dir / "heartbeat.log", fmt::format("{}", now));
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error writing heartbeat", e);
    }
}

void delete_old_files(const std::filesystem::path& logfiles_dir,
                      const std::filesystem::path& recordings_dir, double now) {
    try {
        sweep(logfiles_dir, now);
        sweep(recordings_dir, now);
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in delete_old_files", e);
    }
}

void delete_old_files(double now) {
    delete_old_files(Logging::instance().logfiles_dir(), recordings_dir(), now);
}

// CAINFO names the target itself, so the download succeeds only when the server verifies against
// the bundle being replaced.
bool update_cacert(const std::string& url, const std::filesystem::path& target,
                   long timeout_seconds) {
    try {
        CURL* curl = curl_easy_init();
        if (!curl) throw std::runtime_error("cannot create HTTP client");
        std::string body;
        char error[CURL_ERROR_SIZE] = "";
        std::string ca = target.string();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) {
            // Prefers the detailed error buffer, falling back to libcurl's generic text when the
            // buffer stayed empty.
            throw std::runtime_error(error[0] ? error : curl_easy_strerror(rc));
        }
        // With redirects followed, this is the final status; an error page (e.g. 404) never
        // overwrites the bundle.
        if (status >= 400) throw std::runtime_error("HTTP status " + std::to_string(status));
        replace_file(target, body);
        return true;
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Unable to update cacert.pem", e);
        return false;
    }
}

}  // namespace hk::app
