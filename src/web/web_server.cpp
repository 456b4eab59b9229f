/*
 * Serves HTTP through Poco. The acceptor hands each accepted socket to ConnectionFactory, which
 * wraps it in a GuardedConnection. That connection runs Poco's HTTPServerConnection, which asks
 * the shared HandlerFactory for a fresh RequestHandler for each request. The handler checks the
 * Host header, origin, media type and body size, reads the body, dispatches to the runtime's route
 * table, and sends either a plain body or a file with conditional and range support.
 * HeaderDeadlines is reached from every connection thread through the thread-local
 * current_connection: it is armed when a connection opens, disarmed once headers arrive and
 * rearmed after each reply, while its watcher thread sends 408 to connections that miss their
 * deadline.
 */
#include "web/web_server.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include "app/http_json.h"
#include "app/install_dirs.h"
#include "app/log.h"
#include "util/text.h"
#include "web/connection_acceptor.h"
#include "web/file_sender.h"
#include "web/request_guard.h"
#include "web/web_routes.h"

namespace hk::web {

namespace {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// Writes one access-log line with the client host, method, redacted and control-escaped URI,
// protocol version and status; the size field is always "-".
void log_request(const HTTPServerRequest& req, int status) {
    HK_LOG(app::Logging::instance().web_requests(), app::LogLevel::Info, "{} - - \"{} {} {}\" {} -",
           req.clientAddress().host().toString(), req.getMethod(),
           util::escape_control(redact_uri(req.getURI())), req.getVersion(), status);
}

// Returns nullopt only when the header is absent, so an empty header value stays distinct from a
// missing one for the Host and origin checks.
std::optional<std::string> header_of(const HTTPServerRequest& req, const std::string& name) {
    if (!req.has(name)) return std::nullopt;
    return req.get(name);
}

// Methods that only read; every other one changes something.
bool is_safe_method(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Content-Length is the body size even for HEAD, so a HEAD reply announces the length a GET would
// carry while writing no body.
void send_plain(HTTPServerResponse& resp, bool head, int status, const std::string& type, const std::string& body) {
    resp.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    resp.setContentType(type);
    resp.setContentLength(static_cast<std::streamsize>(body.size()));
    std::ostream& out = resp.send();
    if (!head) out << body;
    out.flush();
}

// Quoted hex of modification time and size, for example mtime 101 and size 255 give "65-ff" in
// quotes; a change to either value changes the tag.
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
    // A missing, unreadable or non-regular path is answered with the route's own missing status
    // and body instead of a file.
    if (!in || ec || !std::filesystem::is_regular_file(file.path)) {
        status = file.missing_status;
        return send_plain(resp, head, status, "application/json", file.missing_body);
    }
    // Whole seconds since the Unix epoch, taken through the system clock; HTTP dates carry only
    // seconds, so this keeps the ETag, Last-Modified and the If-Modified-Since comparison
    // consistent.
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

    // If-None-Match wins whenever present, and If-Modified-Since is then ignored; a tag matches by
    // substring search in the list or by a bare "*". An unparseable date counts as modified.
    auto not_modified = [&] {
        if (req.has("If-None-Match")) {
            std::string tags = req.get("If-None-Match");
            return tags.find(etag) != std::string::npos || util::trim(tags) == "*";
        }
        if (req.has("If-Modified-Since")) {
            try {
                int tz;
                auto since = Poco::DateTimeParser::parse(req.get("If-Modified-Since"), tz).timestamp();
                // Because modified holds whole seconds, a client echoing the Last-Modified value
                // back compares equal and gets 304.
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
        // If-Range must equal the current ETag or Last-Modified exactly; otherwise the Range
        // header is ignored, so a client holding an older copy gets the whole current file instead
        // of a piece of it.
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
        // Range ends are inclusive: bytes 10-19 of a 100-byte file give count 10 and Content-Range
        // "bytes 10-19/100".
        count = range.last - range.first + 1;
        status = 206;
        resp.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
        resp.set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    } else {
        status = 200;
        resp.setStatusAndReason(HTTPResponse::HTTP_OK);
    }
    // The length is announced before send(); for HEAD only these headers go out.
    resp.setContentLength64(static_cast<Poco::UInt64>(count));
    std::ostream& out = resp.send();
    if (head) return;
    in.seekg(static_cast<std::streamoff>(first));
    std::vector<char> buf(64 * 1024);
    // Copies in 64 KiB chunks until count reaches zero, the input stops yielding bytes, or the
    // output stream fails when the client goes away. A file that shrank after its size was read
    // therefore ends the loop instead of spinning.
    while (count > 0 && in && out) {
        auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(count, buf.size()));
        in.read(buf.data(), want);
        std::streamsize got = in.gcount();
        if (got <= 0) break;
        out.write(buf.data(), got);
        count -= static_cast<std::uint64_t>(got);
    }
}

// The connection whose request this thread serves; set by GuardedConnection.
thread_local const void* current_connection = nullptr;

// One handler per request, created by HandlerFactory; it serves the request and then does the
// access logging and deadline rearming.
class RequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit RequestHandler(WebServer& server) : server_(server) {}

    void handleRequest(HTTPServerRequest& req, HTTPServerResponse& resp) override {
        // Starts at 500 so a request whose serve() throws is logged with that status.
        int status = 500;
        try {
            status = serve(req, resp);
        } catch (const std::exception& e) {
            HK_LOG(app::Logging::instance().web_app(), app::LogLevel::Error, "{}",
                   app::with_details(
                       fmt::format("Exception on {} [{}]",
                                   util::escape_control(redact_uri(req.getURI())), req.getMethod()),
                       e));
            // Once the headers have gone out, no second response can be written, so the exception
            // is only logged.
            if (!resp.sent()) {
                send_plain(resp, false, 500, "application/json", R"({"error": "Internal Server Error"})");
            }
        }
        log_request(req, status);
        // Runs after every request, including failed ones, so the connection's next request on
        // keep-alive is held to the idle-plus-header deadline.
        server_.deadlines().rearm(current_connection);
    }

private:
    // Returns the status that was sent, for the access log.
    int serve(HTTPServerRequest& req, HTTPServerResponse& resp) {
        app::HttpRequest request;
        request.method = req.getMethod();
        bool head = request.method == "HEAD";
        try {
            // Poco::URI throws on a malformed URI, which gives 400 before any other check.
            Poco::URI uri(req.getURI());
            request.path = uri.getPath();
            for (auto& [k, v] : uri.getQueryParameters()) request.query.emplace(k, v);
        } catch (const Poco::Exception&) {
            send_plain(resp, head, 400, "application/json", R"({"error": "Bad Request"})");
            return 400;
        }
        request.client_address = req.clientAddress().host().toString();
        // Refusals answer before the body is read; the connection then closes.
        auto refuse = [&](int status, const std::string& message, bool warn) {
            if (warn) {
                LOG_WARNING("Refused {} {} from {}: {}", request.method,
                            util::escape_control(request.path), request.client_address,
                            util::escape_control(message));
            }
            resp.setKeepAlive(false);
            // The replace handler turns invalid UTF-8 in the message, such as bytes copied from
            // the Host header, into replacement characters instead of making dump() throw.
            nlohmann::ordered_json body = {{"status", "error"}, {"message", message}};
            send_plain(resp, head, status, "application/json",
                       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            return status;
        };
        const auto host = header_of(req, "Host");
        // This check comes first, so Socket.IO requests are also refused for a foreign host name.
        // When the header is absent, the message shows an empty name.
        if (!is_allowed_host(host, server_.own_names())) {
            return refuse(403,
                          "the Host header '" + host.value_or("") + "' does not name this machine",
                          true);
        }
        // Anything under kPath, or kPath without its final character (for "/socket.io/", that is
        // "/socket.io"), goes to the Socket.IO server. That server reads its own body, so the body
        // limits below do not apply, and its status is whatever it set.
        if (request.path.rfind(SocketIoServer::kPath, 0) == 0 ||
            request.path == SocketIoServer::kPath.substr(0, SocketIoServer::kPath.size() - 1)) {
            server_.socketio().handle(req, resp);
            return resp.getStatus();
        }
        // Headers are copied only for route-table requests, since Socket.IO reads the Poco request
        // directly.
        for (const auto& [k, v] : req) request.headers.emplace_back(k, v);
        // Every non-read method must pass the same-origin check. DELETE then passes without a
        // Content-Type check, because only POST, PUT and PATCH carry a body here.
        if (!is_safe_method(request.method)) {
            const auto origin = header_of(req, "Origin");
            const auto referer = header_of(req, "Referer");
            if (!is_same_origin(origin, referer, host, server_.port())) {
                return refuse(403,
                              "the request comes from another site (" +
                                  origin.value_or(referer.value_or("")) + ")",
                              true);
            }
            // A page elsewhere can post a form or plain text without asking; only
            // a JSON body needs the interface's own page.
            const bool has_body =
                request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
            // media_type() reads the headers copied above, so this must follow that copy.
            if (has_body && !app::is_json_media_type(request.media_type())) {
                return refuse(415, "Content-Type must be application/json", false);
            }
        }
        // A declared length over the limit is refused unread. Chunked bodies declare none, so the
        // reading loop checks the size again.
        if (req.hasContentLength() &&
            req.getContentLength64() > static_cast<Poco::Int64>(WebServer::kMaxBody)) {
            return refuse(413, "Request Entity Too Large", false);
        }
        // A GET that declares a length or uses chunking also has its body drained, so the next
        // keep-alive request starts at the right byte.
        if (!is_safe_method(request.method) || req.hasContentLength() ||
            req.getChunkedTransferEncoding()) {
            auto& in = req.stream();
            std::vector<char> buf(16384);
            // The last partial read fails but still leaves gcount above zero, so its bytes are
            // appended. For example, 20000 bytes arrive as 16384 and then 3616.
            while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
                request.body.append(buf.data(), static_cast<size_t>(in.gcount()));
                // Checked after each append, so at most kMaxBody plus one buffer, 16384 bytes, is
                // held before the refusal.
                if (request.body.size() > WebServer::kMaxBody)
                    return refuse(413, "Request Entity Too Large", false);
            }
        }

        app::HttpResponse r = server_.runtime().routes.dispatch(std::move(request));
        // Runs the route's after_sent work when serve() leaves, whether the reply was written or
        // an exception unwinds, and before handleRequest logs the request.
        struct AfterSent {
            std::function<void()> fn;
            ~AfterSent() {
                if (fn) fn();
            }
        } after_sent{std::move(r.after_sent)};
        // Route headers go first; send_file then overwrites ETag, Last-Modified, Accept-Ranges and
        // Content-Type when it sets them.
        for (const auto& [k, v] : r.headers) resp.set(k, v);
        if (r.file) {
            // For files, the status comes from send_file (200, 206, 304, 416 or the missing
            // status), and r.status is not used.
            int status = 200;
            send_file(req, resp, *r.file, status);
            return status;
        }
        send_plain(resp, head, r.status, r.content_type, r.body);
        return r.status;
    }

    WebServer& server_;
};

// A single factory shared by every connection through its Ptr.
class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    HandlerFactory(WebServer& server, HeaderDeadlines& deadlines)
        : server_(server), deadlines_(deadlines) {}
    // Called once a request's headers are in: its deadline is met.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
        // Poco calls this on the connection's own thread inside http.run(), so current_connection
        // names the GuardedConnection whose headers just arrived.
        deadlines_.disarm(current_connection);
        return new RequestHandler(server_);
    }
    // Ends the connections in progress: the server is going away.
    void stop_all() { serverStopped(this, true); }

private:
    WebServer& server_;
    HeaderDeadlines& deadlines_;
};

// One client connection: Poco's HTTP connection, with a deadline on the
// headers of each of its requests.
class GuardedConnection : public Poco::Net::TCPServerConnection {
public:
    GuardedConnection(const Poco::Net::StreamSocket& socket,
                      Poco::Net::HTTPServerParams::Ptr params,
                      Poco::Net::HTTPRequestHandlerFactory::Ptr factory, HeaderDeadlines& deadlines)
        : TCPServerConnection(socket),
          params_(std::move(params)),
          factory_(std::move(factory)),
          deadlines_(deadlines) {}

    // The thread-local is set before arming so handlers on this thread find their entry. Both exit
    // paths remove the entry and clear the pointer, so a pooled thread later serving another
    // connection never touches a stale one.
    void run() override {
        current_connection = this;
        // The watcher gets its own StreamSocket copy, which shares the underlying socket, so it
        // can shut the connection down from its thread.
        deadlines_.arm(this, socket());
        try {
            Poco::Net::HTTPServerConnection http(socket(), params_, factory_);
            http.run();
        } catch (...) {
            deadlines_.remove(this);
            current_connection = nullptr;
            throw;
        }
        deadlines_.remove(this);
        current_connection = nullptr;
    }

private:
    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory_;
    HeaderDeadlines& deadlines_;
};

// Makes one GuardedConnection per accepted socket; all of them share the same params, handler
// factory and deadlines.
class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    ConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                      Poco::Net::HTTPRequestHandlerFactory::Ptr factory, HeaderDeadlines& deadlines)
        : params_(std::move(params)), factory_(std::move(factory)), deadlines_(deadlines) {}
    Poco::Net::TCPServerConnection* createConnection(
        const Poco::Net::StreamSocket& socket) override {
        return new GuardedConnection(socket, params_, factory_, deadlines_);
    }

private:
    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory_;
    HeaderDeadlines& deadlines_;
};

}  // namespace

// The watcher starts here. It is the last declared member, so the deadlines, mutex, condition
// variable, map and flag are built before watch() runs.
HeaderDeadlines::HeaderDeadlines(std::chrono::milliseconds deadline, std::chrono::milliseconds idle)
    : deadline_(deadline), idle_(idle), watcher_([this] { watch(); }) {}

// The flag is set under the lock so the watcher cannot miss the wake-up between testing stopping_
// and waiting.
HeaderDeadlines::~HeaderDeadlines() {
    {
        std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    watcher_.join();
}

void HeaderDeadlines::arm(const void* connection, const Poco::Net::StreamSocket& socket) {
    bool first;
    {
        std::scoped_lock lock(mutex_);
        // Emptiness is tested before the insert: only the first connection after an idle spell
        // needs to wake the untimed wait.
        first = entries_.empty();
        entries_[connection] = Entry{socket, Clock::now() + deadline_};
    }
    if (first) cv_.notify_all();  // the watcher sleeps without a timeout while there are none
}

void HeaderDeadlines::disarm(const void* connection) {
    std::scoped_lock lock(mutex_);
    auto it = entries_.find(connection);
    // The entry stays so the socket is still tracked, but it has no deadline; an unknown
    // connection is ignored.
    if (it != entries_.end()) it->second.deadline.reset();
}

// With the default 10000 ms keep-alive and 10000 ms header deadline, the next request's headers
// are due 20 s after this one ended.
void HeaderDeadlines::rearm(const void* connection) {
    std::scoped_lock lock(mutex_);
    auto it = entries_.find(connection);
    // The next request may follow after the keep-alive wait.
    if (it != entries_.end()) it->second.deadline = Clock::now() + idle_ + deadline_;
}

void HeaderDeadlines::remove(const void* connection) {
    std::scoped_lock lock(mutex_);
    entries_.erase(connection);
}

// Holds the mutex except while waiting, so arm, disarm, rearm and remove block during a scan.
void HeaderDeadlines::watch() {
    pthread_setname_np(pthread_self(), "HKW-Web-Timer");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (entries_.empty()) {
            cv_.wait(lock);  // no connection to watch: no wake-ups while idle
            continue;
        }
        // Polls every quarter of the deadline, clamped to 10-500 ms: 10000 ms gives 500 ms, and 20
        // ms gives 10 ms. A missed deadline is noticed up to one interval late.
        cv_.wait_for(
            lock, std::chrono::milliseconds(std::clamp<long long>(deadline_.count() / 4, 10, 500)));
        auto now = Clock::now();
        for (auto& [connection, entry] : entries_) {
            if (!entry.deadline || now < *entry.deadline) continue;
            // Cleared before the send so each miss produces one 408; the entry itself stays until
            // the connection's run() removes it.
            entry.deadline.reset();
            try {
                static const std::string kBody = R"({"error": "Request Timeout"})";
                static const std::string kTimeout = fmt::format(
                    "HTTP/1.1 408 Request Timeout\r\nContent-Type: "
                    "application/json\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n{}",
                    kBody.size(), kBody);
                // MSG_DONTWAIT keeps a peer that is not reading from blocking the watcher while it
                // holds the mutex. The shutdown then ends the connection thread's pending read.
                entry.socket.sendBytes(kTimeout.data(), static_cast<int>(kTimeout.size()),
                                       MSG_DONTWAIT);
                entry.socket.shutdown();
            } catch (const Poco::Exception&) {
                // the peer is gone already
            }
            LOG_DEBUG("Closed a web connection that did not send its request in time");
        }
    }
}

// Routes are registered on the runtime's table here, when the server is built, not in start(). The
// deadlines take the header deadline and the keep-alive wait.
WebServer::WebServer(app::Runtime& rt, std::filesystem::path gui_dir, SocketIoOptions socketio,
                     WebLimits limits)
    : rt_(rt),
      gui_dir_(std::move(gui_dir)),
      limits_(limits),
      socketio_(socketio),
      deadlines_(limits.header_deadline, limits.keep_alive) {
    register_web_routes(*this);
}

// Only a started server has anything to stop. New connections stop first, then the open ones end,
// then the pool threads are joined, before members such as deadlines_ are destroyed.
WebServer::~WebServer() {
    if (acceptor_) {
        acceptor_->stop();
        static_cast<HandlerFactory&>(*handlers_).stop_all();
        pool_->joinAll();
    }
}

void WebServer::start(const std::string& host, std::uint16_t port) {
    // The names are gathered at start, before any request can check a Host header against them.
    own_names_ = own_host_names();
    Poco::Net::ServerSocket socket;
    // Binds with address reuse on and port reuse off.
    socket.bind(Poco::Net::SocketAddress(host, port), true, false);
    socket.listen(128);
    // Read back so that binding port 0 reports the port actually assigned.
    port_ = socket.address().port();

    // The pool keeps at least 2 threads, grows up to max_threads, and lets idle ones go after 60
    // s.
    pool_ = std::make_unique<Poco::ThreadPool>("HKW-Web", 2, limits_.max_threads, 60);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(limits_.max_threads);
    params->setMaxQueued(256);
    params->setKeepAlive(true);
    // Poco waits this long for a next request on keep-alive; the deadline rearmed after each
    // request covers the same wait plus the header deadline.
    params->setKeepAliveTimeout(Poco::Timespan(
        std::chrono::duration_cast<std::chrono::microseconds>(limits_.keep_alive).count()));
    params->setTimeout(Poco::Timespan(60, 0));
    params->setServerName("Harkwell");
    // Kept as a Ptr so the destructor can reach it for stop_all().
    handlers_ = new HandlerFactory(*this, deadlines_);
    acceptor_ = std::make_unique<ConnectionAcceptor>(
        socket, new ConnectionFactory(params, handlers_, deadlines_), *pool_, params);
    acceptor_->start();
}

std::filesystem::path default_gui_dir() { return app::data_dir("gui"); }

void start_web_server(WebServer& server) {
    auto settings = server.runtime().settings.get();
    // Only a value of exactly 1 opens every interface; any other value keeps the server on
    // loopback.
    std::string host = settings->allow_remote_access == 1 ? "0.0.0.0" : "127.0.0.1";
    server.start(host, static_cast<std::uint16_t>(settings->gui_remote_access_port));
    LOG_INFO("Web interface at http://{}:{}/", host, server.port());
    server.runtime().clock.sleep(1.0);
}

}  // namespace hk::web
