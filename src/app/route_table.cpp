/*
 * Matches requests to registered handlers and turns the outcome into an HTTP answer; it also holds
 * small request helpers and an extension-to-content-type table. add parses a pattern into a
 * literal prefix and an optional path parameter, and it replaces any route with the same method
 * and pattern. dispatch asks find for the best route under the table's mutex and receives a copy.
 * It runs the handler outside the lock, so handlers can run concurrently and the table can change
 * while they do.
 */
#include "app/route_table.h"

#include <algorithm>

#include "app/log.h"
#include "util/ini_file.h"
#include "util/text.h"

namespace hk::app {

namespace {

constexpr std::string_view kPathParamOpen = "<path:";

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // The first header with a matching name wins; later duplicates are ignored.
        if (util::iequals(k, name)) return v;
    }
    return std::nullopt;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
    auto it = query.find(std::string(name));
    if (it == query.end()) return std::nullopt;
    return it->second;
}

std::string HttpRequest::media_type() const {
    // For "Application/JSON; charset=utf-8" this yields "application/json"; without a Content-Type
    // header it yields an empty string.
    std::string type = header("Content-Type").value_or("");
    size_t semi = type.find(';');
    if (semi != std::string::npos) type.resize(semi);
    return util::to_lower(util::trim(type));
}

void RouteTable::add(std::string method, std::string pattern, std::string name, RouteHandler handler) {
    Route route;
    route.info = {std::move(method), pattern, std::move(name)};
    size_t open = pattern.find(kPathParamOpen);
    // "/audio/<path:filename>" gives prefix "/audio/" and parameter "filename"; a pattern
    // containing "<path:" that does not end in '>' is taken as a literal path.
    if (open != std::string::npos && pattern.back() == '>') {
        route.prefix = pattern.substr(0, open);
        route.param_name = pattern.substr(open + kPathParamOpen.size(),
                                          pattern.size() - open - kPathParamOpen.size() - 1);
    } else {
        route.prefix = pattern;
    }
    // Shared, so that the copy of the route that find returns keeps the handler alive even if add
    // replaces it meanwhile.
    route.handler = std::make_shared<const RouteHandler>(std::move(handler));

    std::scoped_lock lock(mutex_);
    for (auto& r : routes_) {
        if (r.info.method == route.info.method && r.info.pattern == route.info.pattern) {
            // Replacing in place keeps the route's position in the list.
            r = std::move(route);
            return;
        }
    }
    routes_.push_back(std::move(route));
}

std::optional<RouteTable::Route> RouteTable::find(const std::string& method, const std::string& path,
                                                  bool& path_matched) const {
    std::scoped_lock lock(mutex_);
    const Route* best = nullptr;
    auto better = [](const Route& a, const Route* b) {
        if (!b) return true;
        bool a_literal = a.param_name.empty(), b_literal = b->param_name.empty();
        // A literal route beats a path route; between path routes the longer prefix wins, and on a
        // tie the earlier registered one stays.
        if (a_literal != b_literal) return a_literal;
        return a.prefix.size() > b->prefix.size();
    };
    path_matched = false;
    for (const auto& r : routes_) {
        bool matches = r.param_name.empty()
                           ? path == r.prefix
                           : path.size() > r.prefix.size() && path.compare(0, r.prefix.size(), r.prefix) == 0;
        if (!matches) continue;
        // Set for a matching path under any method, which lets dispatch tell 405 from 404.
        path_matched = true;
        if (r.info.method == method && better(r, best)) best = &r;
    }
    if (!best) return std::nullopt;
    return *best;
}

HttpResponse RouteTable::dispatch(HttpRequest request) const {
    // HEAD is looked up as GET, but the request handed to the handler still says HEAD.
    std::string method = request.method == "HEAD" ? "GET" : request.method;
    bool path_matched = false;
    auto route = find(method, request.path, path_matched);
    if (!route) {
        if (path_matched) return {405, "application/json", R"({"error": "Method Not Allowed"})", {}, {}};
        return {404, "application/json", R"({"error": "Not Found"})", {}, {}};
    }
    if (!route->param_name.empty()) {
        // For "/audio/a/b.mp3" and prefix "/audio/", the parameter is "a/b.mp3".
        request.path_params[route->param_name] = request.path.substr(route->prefix.size());
    }
    try {
        return (*route->handler)(request);
    } catch (const std::exception& e) {
        // The details go to the web application log with the path and method, while the client
        // only gets a generic body.
        HK_LOG(Logging::instance().web_app(), LogLevel::Error, "{}",
               with_details(fmt::format("Exception on {} [{}]", request.path, request.method), e));
        return {500, "application/json", R"({"error": "Internal Server Error"})", {}, {}};
    }
}

std::vector<RouteInfo> RouteTable::list() const {
    std::scoped_lock lock(mutex_);
    std::vector<RouteInfo> out;
    // Routes come out in registration order, with replaced routes in their original place.
    for (const auto& r : routes_) out.push_back(r.info);
    return out;
}

std::string content_type_for(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> kTypes = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/x-wav"},
        {".zip", "application/zip"},
    };
    // The extension is compared in lower case, so "LOGO.PNG" is image/png. Only the last extension
    // counts, so "a.tar.gz" is application/octet-stream.
    auto it = kTypes.find(util::to_lower(file.extension().string()));
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace hk::app
