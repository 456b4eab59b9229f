// Log viewing and the support upload.

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/http_json.h"
#include "app/log.h"
#include "util/base64.h"
#include "web/support_archive.h"
#include "web/web_routes.h"
#include "web/web_server.h"

namespace hk::web {

namespace fs = std::filesystem;
using app::HttpRequest;
using app::HttpResponse;
using app::Json;
using app::json_response;

namespace {

// Reads in binary mode so the bytes arrive unchanged; an open failure throws, and each caller
// turns that into an error message.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Why bytes are not UTF-8, in the words of a strict decoder; empty when they are.
std::string utf8_error(std::string_view bytes) {
    // Walks one whole sequence at a time and reports the first problem at the sequence's lead
    // byte, with that byte's value, so a bad second byte of a sequence starting at 5 is reported
    // at position 5.
    for (size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte alone fixes the length: below 0x80 one byte, 0xC2 to 0xDF two, 0xE0 to
        // 0xEF three, 0xF0 to 0xF4 four; continuation bytes, 0xC0, 0xC1 and 0xF5 upward give 0.
        // For example, 0xC0 at position 3 yields the invalid start byte message for position 3.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 && c >= 0xC2 ? 2 : (c >> 4) == 0xE ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (len == 0) {
            return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid start byte", c, i);
        }
        if (i + len > bytes.size() && util::is_valid_utf8(bytes.substr(i))) {
            return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: unexpected end of data", c, i);
        }
        if (!util::is_valid_utf8(bytes.substr(i, len))) {
            return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid continuation byte", c, i);
        }
        i += len;
    }
    return "";
}

bool is_listed_log(const std::string& name) {
    // Accepts any name starting with Harkwell.log, so suffixed copies such as Harkwell.log.1 are
    // listed too, and log_*.txt names; the minimum size of 8 makes log_.txt the shortest match.
    return name.rfind("Harkwell.log", 0) == 0 ||
           (name.rfind("log_", 0) == 0 && name.size() >= 8 && name.compare(name.size() - 4, 4, ".txt") == 0);
}

double modified_seconds(const fs::path& path) {
    // Converts the file clock to the system clock, so the result is seconds since the Unix epoch,
    // which the listing both sorts by and reports.
    auto t = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

enum class NameCheck { Ok, Missing, Invalid, NotFound };

NameCheck check_log_name(const HttpRequest& req, fs::path& path) {
    std::string name = req.query_param("name").value_or("");
    if (name.empty()) return NameCheck::Missing;
    // Only a slash is refused; otherwise the name is joined onto the log directory as given.
    if (name.find('/') != std::string::npos) return NameCheck::Invalid;
    path = app::Logging::instance().logfiles_dir() / name;
    // The error_code overload keeps a failed status check from throwing, so the failure reads as
    // NotFound.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return NameCheck::NotFound;
    return NameCheck::Ok;
}

}  // namespace

void register_log_routes(WebServer& server) {
    app::Runtime& rt = server.runtime();
    auto& routes = rt.routes;

    routes.add("GET", "/api/log_data", "send_log_data", [](const HttpRequest&) {
        fs::path file = app::Logging::instance().logfiles_dir() / "Harkwell.log";
        std::error_code ec;
        if (!fs::exists(file, ec)) return json_response("Log file not found");
        try {
            std::string text = read_whole(file);
            // Invalid UTF-8 becomes an exception, so the client receives the reading-error text
            // with the decoder-style reason instead of the log.
            if (std::string why = utf8_error(text); !why.empty()) throw std::runtime_error(why);
            return json_response(text);
        } catch (const std::exception& e) {
            return json_response(std::string("Error reading log file: ") + e.what());
        }
    });

    routes.add("GET", "/api/log_files", "list_log_files", [](const HttpRequest&) {
        try {
            std::vector<std::pair<double, Json>> found;
            for (const auto& entry : fs::directory_iterator(app::Logging::instance().logfiles_dir())) {
                std::string name = entry.path().filename().string();
                if (!is_listed_log(name) || !entry.is_regular_file()) continue;
                double modified = modified_seconds(entry.path());
                found.emplace_back(modified, Json{{"name", name}, {"size", entry.file_size()}, {"modified", modified}});
            }
            // Newest first; stable_sort keeps directory order among files with equal modification
            // times.
            std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            Json list = Json::array();
            for (auto& [t, item] : found) list.push_back(std::move(item));
            return json_response(list);
        } catch (const std::exception& e) {
            // Any filesystem error, including a missing log directory, ends the whole listing with
            // a 500 and an error object.
            return json_response({{"error", std::string("Error listing log files: ") + e.what()}}, 500);
        }
    });

    routes.add("GET", "/api/log_file", "get_log_file", [](const HttpRequest& req) {
        fs::path path;
        // Both file routes share check_log_name; this one answers with plain strings, the download
        // route with error objects.
        switch (check_log_name(req, path)) {
            case NameCheck::Missing:
                return json_response("No file specified", 400);
            case NameCheck::Invalid:
                return json_response("Invalid filename", 400);
            case NameCheck::NotFound:
                return json_response("Log file not found", 404);
            case NameCheck::Ok:
                break;
        }
        try {
            return json_response(read_whole(path));  // bytes that are not UTF-8 become U+FFFD
        } catch (const std::exception& e) {
            return json_response(std::string("Error reading log file: ") + e.what(), 500);
        }
    });

    routes.add("GET", "/api/log_file_download", "download_log_file", [](const HttpRequest& req) {
        fs::path path;
        switch (check_log_name(req, path)) {
            case NameCheck::Missing:
                return json_response({{"error", "No file specified"}}, 400);
            case NameCheck::Invalid:
                return json_response({{"error", "Invalid filename"}}, 400);
            case NameCheck::NotFound:
                return json_response({{"error", "Log file not found"}}, 404);
            case NameCheck::Ok:
                break;
        }
        HttpResponse r;
        // The reply hands the checked path to the server as a file rather than a JSON body, named
        // after the file; it also carries a 404 status and the same not-found error text as above.
        r.file = app::FileReply{path, {}, true, path.filename().string(), 404, R"({"error": "Log file not found"})"};
        return r;
    });

    // rt is captured by reference, so the runtime must outlive the route table.
    routes.add("GET", "/api/support_upload_status", "support_upload_status", [&rt](const HttpRequest&) {
        return json_response({{"visible", support_upload_offered(rt)}});
    });

    routes.add("POST", "/api/support_upload", "support_upload", [&rt](const HttpRequest& req) {
        // When lenient_json_body yields nothing, an empty object is passed on.
        return support_upload(rt, app::lenient_json_body(req).value_or(Json::object()));
    });
}

}  // namespace hk::web
