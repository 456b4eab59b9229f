/*
 * Builds a diagnostic zip and posts it, with a ticket number and the API key, to a support
 * endpoint. support_upload checks the request body and the API key, then resolves the endpoint
 * URL: a non-empty environment variable first, then the build setting, then the settings file. It
 * then creates a temporary file, fills it through build_support_diagnostic_zip, and sends it as a
 * multipart form with curl. The zip holds the newest log and mp3 files, the settings text with its
 * secret keys blanked, and some config files from the working directory. TempZip deletes the file
 * on every way out of support_upload.
 */
#include "web/support_archive.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>
#include <curl/curl.h>

#include "app/http_json.h"
#include "app/log.h"
#include "util/ini_file.h"
#include "util/text.h"

namespace hk::web {

namespace fs = std::filesystem;
using app::HttpResponse;
using app::Json;
using app::json_response;

namespace {

// Cap that applies separately to log files and to mp3 files.
constexpr size_t kNewestFiles = 10;

// Only `name` is lowered, so `part` must already be lower case; "App.LOG.1" matches ".log".
bool contains_ci(const std::string& name, std::string_view part) {
    return util::to_lower(name).find(part) != std::string::npos;
}

// Same lower-case rule as contains_ci; "Call.MP3" ends with ".mp3".
bool ends_with_ci(const std::string& name, std::string_view suffix) {
    std::string lower = util::to_lower(name);
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The settings file as text with the secret values emptied.
std::string blanked_settings(const fs::path& path) {
    // load can throw IniError, which the caller catches. The default section is appended so it is
    // searched along with the named ones.
    util::IniFile ini = util::IniFile::load(path);
    std::vector<std::string> sections = ini.sections();
    sections.emplace_back(util::IniFile::kDefaultSection);
    for (const auto& section : sections) {
        for (const char* key : kSecretSettings) {
            // Only keys that are present are emptied, so keys that are absent are not added.
            if (ini.raw(section, key)) ini.set(section, key, "");
        }
    }
    return ini.to_string();
}

// A curl write callback. Returning fewer than size*count bytes would make curl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// An empty path means no file was created yet. Removal errors are ignored.
struct TempZip {
    fs::path path;
    ~TempZip() {
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
    }
};

// mime is created only when the handle was. The destructor frees mime before the handle it was
// made from.
struct CurlMime {
    CURL* curl = curl_easy_init();
    curl_mime* mime = curl ? curl_mime_init(curl) : nullptr;
    ~CurlMime() {
        curl_mime_free(mime);
        curl_easy_cleanup(curl);
    }
    void text(const char* name, const std::string& value) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, name);
        curl_mime_data(part, value.c_str(), value.size());
    }
};

// Body is {"ok": false, "error": ...} with the given HTTP status.
HttpResponse refuse(int status, const std::string& error) {
    return json_response({{"ok", false}, {"error", error}}, status);
}

}  // namespace

std::string get_support_zendesk_ingress_url(const app::Runtime& rt) {
    // An empty variable is ignored and falls through to the next source.
    if (const char* env = std::getenv("HKW_ZENDESK_COMMENT_URL"); env && *env) return env;
    if (!rt.endpoints.support.empty()) return rt.endpoints.support;
    // Any exception while reading the settings counts as "no endpoint".
    try {
        util::IniFile ini = util::IniFile::load(rt.config_file_path);
        if (auto v = app::get_config_value_case_insensitive(ini, "Section1", "support_zendesk_ingress_url")) {
            return util::trim(*v);
        }
    } catch (const std::exception&) {
        // a missing or unreadable file offers no endpoint
    }
    return "";
}

bool support_upload_offered(const app::Runtime& rt) {
    // Upload is offered only when both the URL and the trimmed API key are non-empty.
    return !get_support_zendesk_ingress_url(rt).empty() && !util::trim(rt.settings.get()->zel_api_key).empty();
}

std::vector<fs::path> files_in_dir_newest_first(const fs::path& dir,
                                                const std::function<bool(const std::string&)>& test) {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    // Errors are reported through `ec`, so a missing or unreadable directory yields an empty list
    // instead of throwing.
    if (!fs::is_directory(dir, ec)) return {};
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file(ec) || !test(entry.path().filename().string())) continue;
        found.emplace_back(entry.last_write_time(ec), entry.path());
    }
    // Sorts newest first; stable_sort keeps directory order among files with equal times.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (auto& [t, p] : found) out.push_back(std::move(p));
    return out;
}

void build_support_diagnostic_zip(const app::Runtime& rt, const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path.string());
    Poco::Zip::Compress zip(out, true);
    // Stores each file under a forward-slash name such as "logfiles/x.log", deflated.
    auto add_file = [&zip](const fs::path& file, const std::string& name) {
        zip.addFile(Poco::Path(file.string()), Poco::Path(name, Poco::Path::PATH_UNIX),
                    Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_NORMAL);
    };

    auto& logging = app::Logging::instance();
    // ".log" may appear anywhere in the name, so rotated files like "app.log.2" are included.
    auto logs = files_in_dir_newest_first(logging.logfiles_dir(), [](const std::string& n) { return contains_ci(n, ".log"); });
    for (size_t i = 0; i < logs.size() && i < kNewestFiles; ++i) {
        add_file(logs[i], "logfiles/" + logs[i].filename().string());
    }
    auto mp3s = files_in_dir_newest_first(logging.audio_dir(), [](const std::string& n) { return ends_with_ci(n, ".mp3"); });
    for (size_t i = 0; i < mp3s.size() && i < kNewestFiles; ++i) {
        add_file(mp3s[i], "audio/" + mp3s[i].filename().string());
    }
    std::error_code ec;
    // The settings are added from in-memory text, so the secret values never reach the archive. On
    // IniError the file is left out and the rest of the archive still gets built.
    if (fs::is_regular_file(rt.config_file_path, ec)) {
        try {
            std::istringstream text(blanked_settings(rt.config_file_path));
            zip.addFile(text, Poco::DateTime(), Poco::Path(rt.config_file_path.filename().string(), Poco::Path::PATH_UNIX),
                        Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_NORMAL);
        } catch (const util::IniError& e) {
            LOG_WARNING("Settings file left out of the support archive: {}", e.what());
        }
    }
    // These names resolve against the current working directory and are stored at the archive
    // root.
    for (const char* name : {"tones.cfg", "config.json", "tones.json"}) {
        if (fs::is_regular_file(name, ec)) add_file(name, name);
    }
    // Closing writes the zip directory. Checking the stream after the flush catches write
    // failures.
    zip.close();
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

HttpResponse support_upload(app::Runtime& rt, const Json& body) {
    // A body that is not an object, or lacks the key, gives a null ticket.
    Json ticket = body.is_object() && body.contains("ticket_id") ? body["ticket_id"] : Json();
    std::string api_key = rt.settings.get()->zel_api_key;
    // The key is checked before the ticket, so a missing key returns 403 even when the ticket is
    // invalid.
    if (util::trim(api_key).empty()) {
        return refuse(403, "Zel API key is not configured; support upload is unavailable.");
    }
    // Strings are trimmed and null becomes "". Other values are dumped, so 42 gives "42" and true
    // gives "true"; only an empty result gives "required".
    std::string ticket_text = ticket.is_string() ? util::trim(ticket.get<std::string>())
                              : ticket.is_null() ? ""
                                                 : ticket.dump();
    if (ticket_text.empty()) return refuse(400, "ticket_id is required");
    std::optional<long long> ticket_id;
    // Integers are used as they are. A finite float below 2^63 in magnitude is truncated, so 12.9
    // becomes 12 and 0.5 becomes 0, which fails as not positive. Booleans and arrays get no id and
    // fail as "not an integer".
    if (ticket.is_number_integer()) {
        ticket_id = ticket.get<long long>();
    } else if (ticket.is_number_float() && std::isfinite(ticket.get<double>()) &&
               std::fabs(ticket.get<double>()) < 9223372036854775808.0) {
        ticket_id = static_cast<long long>(ticket.get<double>());
    } else if (ticket.is_string()) {
        ticket_id = util::parse_int(ticket_text);
    }
    if (!ticket_id) return refuse(400, "ticket_id must be an integer");
    if (*ticket_id < 1) return refuse(400, "ticket_id must be positive");
    std::string url = get_support_zendesk_ingress_url(rt);
    if (url.empty()) {
        return refuse(503,
                      "Support upload URL is not configured. Set environment variable HKW_ZENDESK_COMMENT_URL or "
                      "Section1 option support_zendesk_ingress_url in your config file.");
    }

    TempZip archive;
    try {
        std::string tmpl = (fs::temp_directory_path() / "hkw-support-XXXXXX.zip").string();
        // The suffix length 4 keeps ".zip" after the replaced XXXXXX. Only the name is needed, so
        // the descriptor is closed at once.
        int fd = ::mkstemps(tmpl.data(), 4);
        if (fd < 0) throw std::runtime_error("cannot create a temporary file");
        ::close(fd);
        // The path is set only once the file exists, so TempZip never removes an unrelated path.
        archive.path = tmpl;
        build_support_diagnostic_zip(rt, archive.path);

        CurlMime request;
        if (!request.curl || !request.mime) throw std::runtime_error("cannot start an HTTP request");
        request.text("ticket_id", std::to_string(*ticket_id));
        request.text("comment", "Harkwell v" + rt.version + " \xE2\x80\x94 automated diagnostic bundle upload");
        request.text("internal", "false");
        request.text("hkw_api_key", api_key);
        curl_mimepart* file = curl_mime_addpart(request.mime);
        curl_mime_name(file, "file");
        // curl reads the file during curl_easy_perform, so the archive must outlive the request;
        // TempZip is destroyed only at function exit.
        curl_mime_filedata(file, archive.path.c_str());
        curl_mime_filename(file, "Harkwell-support.zip");
        curl_mime_type(file, "application/octet-stream");

        std::string answer;
        char error[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(request.curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(request.curl, CURLOPT_MIMEPOST, request.mime);
        curl_easy_setopt(request.curl, CURLOPT_TIMEOUT, 180L);
        // The CA bundle path is relative to the working directory. NOSIGNAL avoids curl's
        // signal-based timeouts on worker threads.
        curl_easy_setopt(request.curl, CURLOPT_CAINFO, "cacert.pem");
        curl_easy_setopt(request.curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(request.curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(request.curl, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(request.curl, CURLOPT_WRITEDATA, &answer);
        CURLcode rc = curl_easy_perform(request.curl);
        if (rc != CURLE_OK) {
            // The error buffer is more specific than the generic code text, so it is preferred
            // when filled.
            std::string what = *error ? error : curl_easy_strerror(rc);
            LOG_EXCEPTION("Support upload request failed", std::runtime_error(what));
            return refuse(502, what);
        }
        long status = 0;
        curl_easy_getinfo(request.curl, CURLINFO_RESPONSE_CODE, &status);
        // Only 200 counts as success; any other status, 201 included, becomes 502.
        if (status == 200) return json_response({{"ok", true}, {"message", "Upload completed."}});

        // Parsing does not throw. A non-JSON body is passed back as text cut to 2000 characters.
        Json detail = Json::parse(answer, nullptr, false);
        if (detail.is_discarded()) detail = answer.substr(0, 2000);
        LOG_WARNING("Support upload failed: HTTP {} {}", status,
                    detail.is_string() ? detail.get<std::string>() : app::to_json_text(detail));
        return json_response(
            {{"ok", false}, {"error", fmt::format("Ingress server returned HTTP {}", status)}, {"detail", detail}},
            502);
    } catch (const std::exception& e) {
        // Any exception, from file creation, zip building or curl setup, becomes a 500 with its
        // message. The temporary file is still removed.
        LOG_EXCEPTION("Support upload failed", e);
        return refuse(500, e.what());
    }
}

}  // namespace hk::web
