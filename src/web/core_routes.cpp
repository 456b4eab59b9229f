// Pages, recordings, and the small status routes of the web interface.

#include <filesystem>

#include "app/http_json.h"
#include "app/log.h"
#include "util/text.h"
#include "web/web_routes.h"
#include "web/web_server.h"

namespace hk::web {

namespace fs = std::filesystem;
using app::HttpRequest;
using app::HttpResponse;
using app::Json;
using app::json_response;

namespace {

// Gives the same JSON body that static_file hands to its FileReply, so a missing page answers
// alike whichever check fails.
HttpResponse not_found() { return json_response({{"error", "Not Found"}}, 404); }

// The file at a relative path under `root`, or nothing when the path leaves
// the directory or names no regular file.
std::optional<fs::path> file_under(const fs::path& root, const std::string& relative) {
    std::error_code ec;
    fs::path base = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    // relative_path() drops any leading root, so "/index.html" is joined below base as
    // "index.html" instead of replacing base.
    fs::path candidate = fs::weakly_canonical(base / fs::path(relative).relative_path(), ec);
    if (ec) return std::nullopt;
    auto [b, c] = std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
    // All of base must be a prefix of candidate (b reaches base's end), and candidate must go at
    // least one step further (c does not). For example, root /srv/gui with "../secret" resolves to
    // /srv/secret, which differs at "gui", so b stops short and nothing is returned.
    if (b != base.end() || c == candidate.end()) return std::nullopt;
    // The target must be a regular file; a directory, or a name that does not exist, also gives
    // nothing.
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    return candidate;
}

HttpResponse static_file(const fs::path& gui_dir, const std::string& relative) {
    // Every page goes through file_under, so any path that resolves outside gui_dir answers 404
    // like a missing file.
    auto file = file_under(gui_dir, relative);
    if (!file) return not_found();
    HttpResponse r;
    r.file = app::FileReply{*file, {}, false, {}, 404, R"({"error": "Not Found"})"};
    return r;
}

HttpResponse audio_file(const std::string& requested) {
    const std::string invalid = R"({"error": "Invalid filename"})";
    const std::string missing = R"({"error": "Audio file not found"})";
    // Backslashes become slashes first, so a name such as "..\x" is refused as a path by the next
    // check; only a bare name in the audio directory is served.
    std::string name = util::replace_all(requested, "\\", "/");
    if (name.find('/') != std::string::npos) return {400, "application/json", invalid, {}, {}};
    fs::path path = app::Logging::instance().audio_dir() / name;
    std::error_code ec;
    // A bare "." or ".." has no slash and passes the check above; it is refused here, as is any
    // name that is not a regular file, with 404 rather than 400.
    if (name == "." || name == ".." || !fs::is_regular_file(path, ec)) {
        return {404, "application/json", missing, {}, {}};
    }
    HttpResponse r;
    r.file = app::FileReply{path, {}, false, {}, 404, missing};
    return r;
}

Json alert_status(const WebHooks& hooks) {
    try {
        std::vector<std::vector<std::string>> alerts;
        // With no active_alerts hook set, the list stays empty and the no-alerts answer is given.
        if (hooks.active_alerts) alerts = hooks.active_alerts();
        Json descriptions = Json::array();
        for (const auto& alert : alerts) {
            // Each alert is a list of texts, and all of them are flattened into one array. So
            // active_count counts alerts, while alert_descriptions can be longer: two alerts
            // holding 2 and 1 texts give a count of 2 and 3 descriptions.
            for (const auto& d : alert) descriptions.push_back(d);
        }
        if (alerts.empty()) {
            return {{"has_active_alerts", false},
                    {"active_count", 0},
                    {"alert_descriptions", Json::array()},
                    {"message", "No active alerts. Audio device settings are available."}};
        }
        return {{"has_active_alerts", true},
                {"active_count", alerts.size()},
                {"alert_descriptions", descriptions},
                {"message", fmt::format("{} alert(s) active. Audio device settings are disabled to prevent "
                                        "disrupting recordings.",
                                        alerts.size())}};
    } catch (const std::exception& e) {
        // A throwing hook gives a normal answer that reports no active alerts, with an
        // unknown-status message, instead of an error response.
        LOG_WARNING("Error getting alert status: {}", e.what());
        return {{"has_active_alerts", false},
                {"active_count", 0},
                {"alert_descriptions", Json::array()},
                {"message", "Alert status unknown."}};
    }
}

}  // namespace

void register_core_routes(WebServer& server) {
    app::Runtime& rt = server.runtime();
    auto& routes = rt.routes;
    const fs::path gui = server.gui_dir();

    routes.add("GET", "/", "index", [gui](const HttpRequest&) { return static_file(gui, "index.html"); });
    routes.add("GET", "/<path:filename>", "static_files", [gui](const HttpRequest& req) {
        return static_file(gui, req.path_params.at("filename"));
    });
    routes.add("GET", "/audio/<path:filename>", "audio_files",
               [](const HttpRequest& req) { return audio_file(req.path_params.at("filename")); });

    routes.add("GET", "/api/version", "send_version", [&rt](const HttpRequest&) {
        // get() returns a settings snapshot, read once so that both fields come from the same
        // settings.
        auto s = rt.settings.get();
        return json_response({{"version", rt.version},
                              {"instance_id", s->instance_id},
                              {"gui_remote_access_port", s->gui_remote_access_port}});
    });

    routes.add("GET", "/api/audio_files", "send_audio_files", [](const HttpRequest&) {
        Json names = Json::array();
        // Every entry's file name is listed, directories included, with no path.
        for (const auto& entry : fs::directory_iterator("audio")) names.push_back(entry.path().filename().string());
        return app::double_encoded_response(names);
    });

    routes.add("POST", "/api/test", "test_func", app::json_body_route([](const HttpRequest&, const Json& body) {
                   // A body that is not an object, or has no "data" key, logs a JSON null. A
                   // string is logged as plain text, and anything else as JSON text.
                   Json data = body.is_object() && body.contains("data") ? body["data"] : Json();
                   LOG_DEBUG("Test function received data: {}",
                             data.is_string() ? data.get<std::string>() : app::to_json_text(data));
                   return json_response({{"status", "success"}});
               }));

    routes.add("GET", "/api/alert_status", "get_alert_status",
               [&server](const HttpRequest&) { return json_response(alert_status(server.hooks)); });

    routes.add("POST", "/api/exit", "exit", [&rt](const HttpRequest&) {
        try {
            // A failed save is only logged; the shutdown answer and flag follow either way.
            rt.settings.write_config();
        } catch (const std::exception& e) {
            LOG_DEBUG("Settings not saved on exit: {}", e.what());
        }
        // The loop ends the process within a pass of seeing the flag: raised
        // before the answer is out, the caller could get no answer at all.
        auto r = json_response({{"status", "shutting down"}});
        r.after_sent = [&rt] { rt.shutdown_requested = true; };
        return r;
    });
}

}  // namespace hk::web
