#include "web/web_server.h"

#include <fstream>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include "app/install_dirs.h"
#include "app/log.h"
#include "util/text.h"
#include "web/file_sender.h"
#include "web/web_routes.h"

namespace hk::web {

namespace {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

void log_request(const HTTPServerRequest& req, int status) {
    HK_LOG(app::Logging::instance().web_requests(), app::LogLevel::Info, "{} - - \"{} {} {}\" {} -",
           req.clientAddress().host().toString(), req.getMethod(), req.getURI(), req.getVersion(), status);
}

void send_plain(HTTPServerResponse& resp, bool head, int status, const std::string& type, const std::string& body) {
    resp.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    resp.setContentType(type);
    resp.setContentLength(static_cast<std::streamsize>(body.size()));
    if (head) {
        resp.send();
    } else {
        resp.send() << body;
    }
}

std::string etag_for(std::uint64_t size, std::int64_t mtime) {
    return fmt::format("\"{:x}-{:x}\"", mtime, size);
}

// Sends a file with conditional and single-range requests honoured.
void send_file(const HTTPServerRequest& req, HTTPServerResponse& resp, const app::FileReply& file,
               int& status) {
    bool head = req.getMethod() == "HEAD";
    std::ifstream in(file.path, std::ios::binary);
    std::error_code ec;
    auto size = std::filesystem::file_size(file.path, ec);
    auto mtime_fs = std::filesystem::last_write_time(file.path, ec);
    if (!in || ec || !std::filesystem::is_regular_file(file.path)) {
        status = file.missing_status;
        return send_plain(resp, head, status, "application/json", file.missing_body);
    }
    auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::file_clock::to_sys(mtime_fs).time_since_epoch())
                     .count();
    std::string etag = etag_for(size, mtime);
    Poco::Timestamp modified = Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(mtime));
    std::string last_modified = Poco::DateTimeFormatter::format(modified, Poco::DateTimeFormat::HTTP_FORMAT);

    resp.set("Accept-Ranges", "bytes");
    resp.set("ETag", etag);
    resp.set("Last-Modified", last_modified);
    resp.setContentType(file.content_type.empty() ? app::content_type_for(file.path) : file.content_type);
    if (file.attachment) {
        resp.set("Content-Disposition", "attachment; filename=\"" + file.download_name + "\"");
    }

    auto not_modified = [&] {
        if (req.has("If-None-Match")) {
            std::string tags = req.get("If-None-Match");
            return tags.find(etag) != std::string::npos || util::trim(tags) == "*";
        }
        if (req.has("If-Modified-Since")) {
            try {
                int tz;
                auto since = Poco::DateTimeParser::parse(req.get("If-Modified-Since"), tz).timestamp();
                return modified <= since;
            } catch (const Poco::Exception&) {
                return false;
            }
        }
        return false;
    };
    if (not_modified()) {
        status = 304;
        resp.setStatusAndReason(HTTPResponse::HTTP_NOT_MODIFIED);
        resp.setContentLength(0);
        resp.send();
        return;
    }

    ByteRange range;
    if (req.has("Range")) {
        bool range_applies = true;
        if (req.has("If-Range")) {
            std::string if_range = util::trim(req.get("If-Range"));
            range_applies = if_range == etag || if_range == last_modified;
        }
        if (range_applies) range = parse_byte_range(req.get("Range"), size);
    }
    std::uint64_t first = 0, count = size;
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        status = 416;
        resp.set("Content-Range", fmt::format("bytes */{}", size));
        return send_plain(resp, head, status, "application/json", R"({"error": "Requested Range Not Satisfiable"})");
    }
    if (range.kind == ByteRange::Kind::Partial) {
        first = range.first;
        count = range.last - range.first + 1;
        status = 206;
        resp.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
        resp.set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    } else {
        status = 200;
        resp.setStatusAndReason(HTTPResponse::HTTP_OK);
    }
    resp.setContentLength64(static_cast<Poco::UInt64>(count));
    std::ostream& out = resp.send();
    if (head) return;
    in.seekg(static_cast<std::streamoff>(first));
    std::vector<char> buf(64 * 1024);
    while (count > 0 && in && out) {
        auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(count, buf.size()));
        in.read(buf.data(), want);
        std::streamsize got = in.gcount();
        if (got <= 0) break;
        out.write(buf.data(), got);
        count -= static_cast<std::uint64_t>(got);
    }
}

class RequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit RequestHandler(WebServer& server) : server_(server) {}

    void handleRequest(HTTPServerRequest& req, HTTPServerResponse& resp) override {
        int status = 500;
        try {
            status = serve(req, resp);
        } catch (const std::exception& e) {
            HK_LOG(app::Logging::instance().web_app(), app::LogLevel::Error, "{}",
                   app::with_details(fmt::format("Exception on {} [{}]", req.getURI(), req.getMethod()), e));
            if (!resp.sent()) {
                send_plain(resp, false, 500, "application/json", R"({"error": "Internal Server Error"})");
            }
        }
        log_request(req, status);
    }

private:
    int serve(HTTPServerRequest& req, HTTPServerResponse& resp) {
        app::HttpRequest request;
        request.method = req.getMethod();
        bool head = request.method == "HEAD";
        try {
            Poco::URI uri(req.getURI());
            request.path = uri.getPath();
            for (auto& [k, v] : uri.getQueryParameters()) request.query.emplace(k, v);
        } catch (const Poco::Exception&) {
            send_plain(resp, head, 400, "application/json", R"({"error": "Bad Request"})");
            return 400;
        }
        if (request.path.rfind(SocketIoServer::kPath, 0) == 0 ||
            request.path == SocketIoServer::kPath.substr(0, SocketIoServer::kPath.size() - 1)) {
            server_.socketio().handle(req, resp);
            return resp.getStatus();
        }
        for (const auto& [k, v] : req) request.headers.emplace_back(k, v);
        request.client_address = req.clientAddress().host().toString();
        if (req.getMethod() == "POST" || req.getMethod() == "PUT" || req.hasContentLength()) {
            auto& in = req.stream();
            std::vector<char> buf(16384);
            while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
                request.body.append(buf.data(), static_cast<size_t>(in.gcount()));
                if (request.body.size() > kMaxBody) {
                    send_plain(resp, head, 413, "application/json", R"({"error": "Request Entity Too Large"})");
                    return 413;
                }
            }
        }

        app::HttpResponse r = server_.runtime().routes.dispatch(std::move(request));
        for (const auto& [k, v] : r.headers) resp.set(k, v);
        if (r.file) {
            int status = 200;
            send_file(req, resp, *r.file, status);
            return status;
        }
        send_plain(resp, head, r.status, r.content_type, r.body);
        return r.status;
    }

    WebServer& server_;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit HandlerFactory(WebServer& server) : server_(server) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
        return new RequestHandler(server_);
    }

private:
    WebServer& server_;
};

}  // namespace

WebServer::WebServer(app::Runtime& rt, std::filesystem::path gui_dir, SocketIoOptions socketio)
    : rt_(rt), gui_dir_(std::move(gui_dir)), socketio_(socketio) {
    register_web_routes(*this);
}

WebServer::~WebServer() {
    if (server_) {
        server_->stopAll(true);
        pool_->joinAll();
    }
}

void WebServer::start(const std::string& host, std::uint16_t port) {
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress(host, port), true, false);
    socket.listen(128);
    port_ = socket.address().port();

    pool_ = std::make_unique<Poco::ThreadPool>("HKW-Web", 2, kMaxThreads, 60);
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(kMaxThreads);
    params->setMaxQueued(256);
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(Poco::Timespan(10, 0));
    params->setTimeout(Poco::Timespan(60, 0));
    params->setServerName("Harkwell");
    server_ = std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(*this), *pool_, socket, params);
    server_->start();
}

std::filesystem::path default_gui_dir() { return app::data_dir("gui"); }

void start_web_server(WebServer& server) {
    auto settings = server.runtime().settings.get();
    std::string host = settings->allow_remote_access == 1 ? "0.0.0.0" : "127.0.0.1";
    server.start(host, static_cast<std::uint16_t>(settings->gui_remote_access_port));
    LOG_INFO("Web interface at http://{}:{}/", host, server.port());
    server.runtime().clock.sleep(1.0);
}

}  // namespace hk::web
