#pragma once

// The web interface's route table. Every subsystem registers its own routes
// here from its own files, through the Runtime it is given:
//
//     rt.routes.add("POST", "/api/audio_input_device", "update_audio_input_device",
//                   app::json_body_route([&](const app::HttpRequest& req, const app::Json& body) {
//                       ...
//                       return app::json_response({{"status", "success"}});
//                   }));
//
// Patterns are either a literal path ("/api/freq") or a literal prefix ending in
// "<path:NAME>", which takes the rest of the path, slashes included and at least
// one character, into `path_params[NAME]` ("/audio/<path:filename>"). A literal
// route wins over a path route; among path routes the longer prefix wins. Adding
// the same method and pattern again replaces the handler. HEAD is answered by
// the GET route without a body.
//
// Handlers run on the web server's request threads, concurrently with each
// other and with the detection loop. An exception that escapes a handler is
// logged on the web application log and answered with HTTP 500 (the "generic
// error"). JSON helpers for the HTTP conventions (JSON answers, 415 for a body
// that is not JSON, 400 for malformed JSON before anything changes, answers
// encoded twice) are in app/http_json.h.
//
// The table itself knows no HTTP server; the web server hands it requests.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hk::app {

struct HttpRequest {
    std::string method;  // upper case
    std::string path;    // percent-decoded
    std::map<std::string, std::string> query;        // first value of each name
    std::map<std::string, std::string> path_params;  // filled by the table
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string client_address;

    // Case-insensitive header lookup.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> query_param(std::string_view name) const;
    // Media type of the body in lower case, without parameters ("application/json").
    std::string media_type() const;
};

// A file answered instead of a body: conditional requests and single byte
// ranges are honoured by the server.
struct FileReply {
    std::filesystem::path path;
    std::string content_type;     // empty: from the file name's extension
    bool attachment = false;      // Content-Disposition attachment with download_name
    std::string download_name;
    // Answer used when the file cannot be opened when it is sent.
    int missing_status = 404;
    std::string missing_body;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<FileReply> file;
    // Runs once the answer has gone out (or could not be sent), for a route
    // whose effect must not overtake its own answer.
    std::function<void()> after_sent = nullptr;
};

using RouteHandler = std::function<HttpResponse(const HttpRequest&)>;

struct RouteInfo {
    std::string method;
    std::string pattern;
    std::string name;
};

class RouteTable {
public:
    void add(std::string method, std::string pattern, std::string name, RouteHandler handler);

    // Finds the route, runs it and turns failures into answers: 404 when no
    // pattern matches, 405 when only other methods do, 500 when the handler throws.
    HttpResponse dispatch(HttpRequest request) const;

    std::vector<RouteInfo> list() const;

private:
    struct Route {
        RouteInfo info;
        std::string prefix;      // literal part
        std::string param_name;  // empty for literal routes
        std::shared_ptr<const RouteHandler> handler;
    };

    // Best route for the path and method; `path_matched` tells whether any
    // method's route matched the path.
    std::optional<Route> find(const std::string& method, const std::string& path,
                              bool& path_matched) const;

    mutable std::mutex mutex_;  // guards routes_
    std::vector<Route> routes_;
};

// Content type for a file name's extension; application/octet-stream when unknown.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace hk::app
