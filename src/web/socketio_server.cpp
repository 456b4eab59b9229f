/*
 * Runs an Engine.IO v4 and Socket.IO v5 server on Poco. handle sends each request to the polling
 * handshake, a long-poll GET, a packet POST or a WebSocket, which either starts its own session or
 * probes to upgrade a polling one. Sessions live in sessions_ under sessions_mutex_. Each session
 * has its own mutex over an outgoing queue that emit, send and the heartbeat thread fill and that
 * a waiting long-poll or the WebSocket thread drains, woken through the condition variable or the
 * eventfd. close_session is the one teardown path, and the code takes sessions_mutex_ and a
 * session's mutex one after the other, never nested.
 */
#include "web/socketio_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/URI.h>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "web/socketio_packet.h"

namespace hk::web {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using Poco::Net::WebSocket;

// Per-client state shared by the request threads, the WebSocket thread and the heartbeat thread;
// it is held by shared_ptr, so a thread still using it after close_session erased it from the map
// keeps it alive.
struct SocketIoServer::Session {
    std::string id;
    std::string client;  // the peer's address

    std::mutex mutex;  // guards everything below
    std::condition_variable cv;  // a waiting long-poll
    // Outgoing Engine.IO packets in send order.
    std::deque<std::string> queue;
    bool websocket = false;  // the WebSocket is the transport
    // A WebSocket probe for this polling session is running; serve_websocket allows one at a time.
    bool probe_active = false;
    bool upgrading = false;  // probe answered, waiting for the upgrade packet
    // A long-poll GET is waiting; a second one at the same time closes the session.
    bool poll_pending = false;
    bool closed = false;
    int wake_fd = -1;  // eventfd of the serving WebSocket thread
    // Set when a server ping has gone out; cleared by the client's pong, which also schedules the
    // next ping.
    bool awaiting_pong = false;
    Clock::time_point next_ping;
    Clock::time_point pong_deadline;
    bool connected = false;  // to the default namespace

    // Callers hold mutex. Wakes a waiting long-poll and, when a WebSocket thread serves the
    // session, makes its poll return by adding 1 to its eventfd.
    void wake() {
        cv.notify_all();
        if (wake_fd >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
        }
    }
};

namespace {

constexpr char kRecordSeparator = '\x1e';
// The most packets one long-poll answer carries.
constexpr int kMaxPacketsPerPoll = 16;

// Twenty characters from a 64-symbol alphabet, 6 bits each, give 120 random bits; the generator is
// per thread, so threads never share its state.
std::string random_id() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 63);
    std::string id(20, ' ');
    for (char& c : id) c = kAlphabet[pick(gen)];
    return id;
}

void answer(HTTPServerResponse& response, int status, const std::string& content_type, const std::string& body) {
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentType(content_type);
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

// Engine.IO errors always use HTTP 400 with a code and a message, e.g. code 1 for an unknown
// session.
void answer_error(HTTPServerResponse& response, int code, const char* message) {
    nlohmann::json body = {{"code", code}, {"message", message}};
    answer(response, 400, "application/json", body.dump());
}

void refuse_session(HTTPServerResponse& response) {
    LOG_WARNING("Refused a Socket.IO client: too many open sessions");
    answer(response, 503, "application/json", R"({"code":4,"message":"Too many sessions"})");
}

// Closes the eventfd when run_websocket returns; the -1 from a failed eventfd is skipped.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

SocketIoServer::SocketIoServer(SocketIoOptions options)
    : options_(options), heartbeat_([this] { heartbeat_loop(); }) {}

SocketIoServer::~SocketIoServer() {
    {
        std::scoped_lock lock(heartbeat_mutex_);
        stopping_ = true;
    }
    heartbeat_cv_.notify_all();
    heartbeat_.join();
    // close_session takes sessions_mutex_ and erases from sessions_, so the sessions are copied
    // out first and closed outside the lock.
    std::vector<SessionPtr> all;
    {
        std::scoped_lock lock(sessions_mutex_);
        for (auto& [id, s] : sessions_) all.push_back(s);
    }
    for (auto& s : all) close_session(s);
}

std::size_t SocketIoServer::connected_clients() const { return connected_.load(); }

std::size_t SocketIoServer::open_sessions() const {
    std::scoped_lock lock(sessions_mutex_);
    return sessions_.size();
}

// Checked before the WebSocket handshake so a refusal can still be an HTTP 503; create_session
// repeats the check under the same lock, since another request can add a session in between.
bool SocketIoServer::session_allowed(const std::string& client) const {
    std::scoped_lock lock(sessions_mutex_);
    if (sessions_.size() >= options_.max_sessions) return false;
    auto same = std::count_if(sessions_.begin(), sessions_.end(),
                              [&](const auto& entry) { return entry.second->client == client; });
    return static_cast<std::size_t>(same) < options_.max_sessions_per_client;
}

SocketIoServer::SessionPtr SocketIoServer::create_session(bool websocket,
                                                          const std::string& client) {
    auto s = std::make_shared<Session>();
    s->id = random_id();
    s->client = client;
    s->websocket = websocket;
    s->next_ping = Clock::now() + std::chrono::milliseconds(options_.ping_interval_ms);
    std::scoped_lock lock(sessions_mutex_);
    // Returns nullptr on either limit: the total, or the number of sessions this peer address
    // already holds.
    if (sessions_.size() >= options_.max_sessions) return nullptr;
    auto same = std::count_if(sessions_.begin(), sessions_.end(),
                              [&](const auto& entry) { return entry.second->client == client; });
    if (static_cast<std::size_t>(same) >= options_.max_sessions_per_client) return nullptr;
    sessions_[s->id] = s;
    // Going from no sessions to one wakes a heartbeat thread that sleeps while idle.
    if (sessions_.size() == 1) {
        {
            std::scoped_lock wake(heartbeat_mutex_);
            session_added_ = true;
        }
        heartbeat_cv_.notify_all();
    }
    return s;
}

SocketIoServer::SessionPtr SocketIoServer::find_session(const std::string& sid) const {
    std::scoped_lock lock(sessions_mutex_);
    auto it = sessions_.find(sid);
    return it == sessions_.end() ? nullptr : it->second;
}

std::string SocketIoServer::open_packet(const Session& s) const {
    // Polling sessions offer the websocket upgrade and WebSocket sessions offer none; the ping
    // timing sent here is what the heartbeat loop enforces.
    nlohmann::json open = {{"sid", s.id},
                           {"upgrades", s.websocket ? nlohmann::json::array() : nlohmann::json{"websocket"}},
                           {"pingInterval", options_.ping_interval_ms},
                           {"pingTimeout", options_.ping_timeout_ms},
                           {"maxPayload", options_.max_payload}};
    return "0" + open.dump();
}

void SocketIoServer::emit(std::string_view event, std::string json_data) {
    try {
        // Example: event alert with data {"id":1} gives 42["alert",{"id":1}]; empty data gives
        // 42["alert"].
        std::string packet = "42[" + nlohmann::json(std::string(event)).dump();
        if (!json_data.empty()) packet += "," + json_data;
        packet += "]";
        std::vector<SessionPtr> targets;
        {
            std::scoped_lock lock(sessions_mutex_);
            targets.reserve(sessions_.size());
            for (auto& [id, s] : sessions_) targets.push_back(s);
        }
        for (auto& s : targets) {
            bool overflow = false;
            {
                std::scoped_lock lock(s->mutex);
                // Only sessions connected to the default namespace receive events.
                if (s->closed || !s->connected) continue;
                // A full queue closes the session instead of dropping the event; the close happens
                // outside the session lock, since close_session takes that lock itself.
                if (s->queue.size() >= options_.max_queued_packets) {
                    overflow = true;
                } else {
                    s->queue.push_back(packet);
                    s->wake();
                }
            }
            if (overflow) {
                LOG_DEBUG("Closing a Socket.IO client that stopped reading");
                close_session(s);
            }
        }
    } catch (const std::exception& e) {
        // An exception ends the whole broadcast and is only logged.
        LOG_DEBUG("Socket.IO emit error: {}", e.what());
    }
}

void SocketIoServer::send(const SessionPtr& s, std::string packet) {
    bool overflow = false;
    {
        std::scoped_lock lock(s->mutex);
        // Packets for a closed session are dropped; the queue limit applies as in emit.
        if (s->closed) return;
        if (s->queue.size() >= options_.max_queued_packets) {
            overflow = true;
        } else {
            s->queue.push_back(std::move(packet));
            s->wake();
        }
    }
    if (overflow) close_session(s);
}

void SocketIoServer::close_session(const SessionPtr& s) {
    bool was_connected = false;
    {
        std::scoped_lock lock(s->mutex);
        // The closed flag makes a second call a no-op, so the connected count drops only once.
        if (s->closed) return;
        s->closed = true;
        was_connected = s->connected;
        s->connected = false;
        // Waking ends a waiting long-poll, which answers 1 on an empty queue, and makes the
        // WebSocket loop flush and exit.
        s->wake();
    }
    {
        std::scoped_lock lock(sessions_mutex_);
        sessions_.erase(s->id);
    }
    if (was_connected) {
        --connected_;
        LOG_INFO("Client disconnected");
    }
}

void SocketIoServer::heartbeat_loop() {
    using std::chrono::milliseconds;
    // A quarter of the shorter period, kept within 10 to 1000 ms: interval 25000 and timeout 20000
    // give 5000, which is clamped to 1000.
    auto tick = milliseconds(std::clamp(std::min(options_.ping_interval_ms, options_.ping_timeout_ms) / 4, 10, 1000));
    bool idle = false;  // no sessions at the last look: sleep until one is added
    while (true) {
        {
            std::unique_lock lock(heartbeat_mutex_);
            if (idle) {
                // With no sessions, the thread waits for create_session's flag instead of ticking.
                heartbeat_cv_.wait(lock, [this] { return stopping_ || session_added_; });
            } else {
                heartbeat_cv_.wait_for(lock, tick, [this] { return stopping_; });
            }
            session_added_ = false;
            if (stopping_) return;
        }
        std::vector<SessionPtr> all;
        {
            std::scoped_lock lock(sessions_mutex_);
            for (auto& [id, s] : sessions_) all.push_back(s);
        }
        idle = all.empty();
        auto now = Clock::now();
        for (auto& s : all) {
            bool expired = false, ping = false;
            {
                std::scoped_lock lock(s->mutex);
                // A session waiting for a pong is closed once its deadline passes; otherwise a due
                // ping is marked here and sent after the lock is released.
                if (s->awaiting_pong) {
                    expired = now >= s->pong_deadline;
                } else if (now >= s->next_ping) {
                    ping = true;
                    s->awaiting_pong = true;
                    s->pong_deadline = now + milliseconds(options_.ping_timeout_ms);
                }
            }
            if (expired) {
                LOG_DEBUG("Socket.IO client timed out");
                close_session(s);
            } else if (ping) {
                send(s, "2");
            }
        }
    }
}

void SocketIoServer::handle_packet(const SessionPtr& s, std::string_view packet) {
    if (packet.empty()) return;
    // The first character is the Engine.IO packet type: 1 close, 2 ping, 3 pong, 4 message.
    switch (packet[0]) {
        case '1':
            close_session(s);
            break;
        case '2':  // a client's ping: answer it
            send(s, "3" + std::string(packet.substr(1)));
            break;
        // The client's pong ends the wait and schedules the next server ping one interval later.
        case '3': {
            std::scoped_lock lock(s->mutex);
            s->awaiting_pong = false;
            s->next_ping = Clock::now() + std::chrono::milliseconds(options_.ping_interval_ms);
            break;
        }
        case '4':
            handle_socketio(s, packet.substr(1));
            break;
        default:
            break;  // noop, and upgrade packets outside a probe
    }
}

void SocketIoServer::handle_socketio(const SessionPtr& s, std::string_view text) {
    auto packet = parse_socketio_packet(text);
    if (!packet) return;
    const char type = packet->type;
    const std::string& nsp = packet->nsp;
    if (type == '0') {
        // Only the default namespace is served: 0/admin, is answered with a 44/admin, connect
        // error.
        if (nsp != "/") {
            send(s, "44" + nsp + R"(,{"message":"Invalid namespace"})");
            return;
        }
        bool newly = false;
        {
            std::scoped_lock lock(s->mutex);
            // A repeated connect, or one on a closed session, is ignored.
            if (s->closed || s->connected) return;
            // The acknowledgement goes out before any event can be queued.
            s->connected = newly = true;
            // Pushed straight into the queue, bypassing the limit check in send; emit checks
            // connected under this same lock.
            s->queue.push_back(R"(40{"sid":")" + random_id() + "\"}");
            s->wake();
        }
        if (newly) {
            ++connected_;
            LOG_INFO("Client connected");
        }
    } else if (type == '1' && nsp == "/") {
        bool was_connected = false;
        {
            std::scoped_lock lock(s->mutex);
            was_connected = s->connected;
            s->connected = false;
        }
        if (was_connected) {
            --connected_;
            LOG_INFO("Client disconnected");
        }
    }
    // Events and acknowledgements from clients are not handled.
}

void SocketIoServer::handle(HTTPServerRequest& request, HTTPServerResponse& response) {
    // Every answer allows any origin; an OPTIONS preflight gets 204 and echoes the requested
    // headers.
    response.set("Access-Control-Allow-Origin", "*");
    if (request.getMethod() == "OPTIONS") {
        response.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        if (request.has("Access-Control-Request-Headers")) {
            response.set("Access-Control-Allow-Headers", request.get("Access-Control-Request-Headers"));
        }
        response.setStatusAndReason(HTTPResponse::HTTP_NO_CONTENT);
        response.setContentLength(0);
        response.send();
        return;
    }
    std::string eio, transport, sid;
    for (const auto& [k, v] : Poco::URI(request.getURI()).getQueryParameters()) {
        if (k == "EIO") eio = v;
        if (k == "transport") transport = v;
        if (k == "sid") sid = v;
    }
    // Only protocol version 4 is served; a websocket transport is handed over before the polling
    // checks.
    if (eio != "4") return answer_error(response, 5, "Unsupported protocol version");
    if (transport == "websocket") return serve_websocket(request, response, sid);
    if (transport != "polling") return answer_error(response, 0, "Transport unknown");

    // No sid means a handshake, which only GET may start; the session records the peer's address
    // for the per-client limit.
    if (sid.empty()) {
        if (request.getMethod() != "GET") return answer_error(response, 2, "Bad handshake method");
        auto s = create_session(false, request.clientAddress().host().toString());
        if (!s) return refuse_session(response);
        return answer(response, 200, "text/plain; charset=UTF-8", open_packet(*s));
    }
    auto s = find_session(sid);
    if (!s) return answer_error(response, 1, "Session ID unknown");
    if (request.getMethod() == "GET") return serve_polling_get(s, response);
    if (request.getMethod() == "POST") return serve_polling_post(s, request, response);
    answer_error(response, 2, "Bad request");
}

void SocketIoServer::serve_polling_get(const SessionPtr& s, HTTPServerResponse& response) {
    std::string payload;
    bool refused = false;
    {
        std::unique_lock lock(s->mutex);
        // Refused when the session has moved to WebSocket or another long-poll is already waiting.
        if (s->websocket || s->poll_pending) {
            refused = true;
        } else {
            s->poll_pending = true;
            // Waits at most one ping interval plus one timeout, e.g. 25000 + 20000 ms = 45 s, for
            // a packet, a close or an upgrade step.
            auto limit = std::chrono::milliseconds(options_.ping_interval_ms + options_.ping_timeout_ms);
            s->cv.wait_for(lock, limit, [&] {
                return !s->queue.empty() || s->closed || s->upgrading || s->websocket;
            });
            s->poll_pending = false;
            // python-engineio refuses payloads of more than 16 packets; the
            // rest goes out with the next poll.
            for (int n = 0; n < kMaxPacketsPerPoll && !s->queue.empty(); ++n) {
                if (!payload.empty()) payload += kRecordSeparator;
                payload += s->queue.front();
                s->queue.pop_front();
            }
            // An empty answer still needs a packet: 1 tells the client the session closed, and 6
            // is a noop that lets it pause polling for the upgrade.
            if (payload.empty()) payload = s->closed ? "1" : "6";
        }
    }
    if (refused) {
        // Two long-polls at once, or polling after the upgrade: a broken client.
        close_session(s);
        return answer_error(response, 3, "Bad request");
    }
    answer(response, 200, "text/plain; charset=UTF-8", payload);
}

void SocketIoServer::serve_polling_post(const SessionPtr& s, HTTPServerRequest& request,
                                        HTTPServerResponse& response) {
    std::string body;
    // Reads in 16 KiB chunks; the loop continues while a read is full or has returned a partial
    // last chunk.
    std::vector<char> chunk(16384);
    auto& in = request.stream();
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        body.append(chunk.data(), static_cast<size_t>(in.gcount()));
        // The limit is checked as the body grows, so an oversized post stops within one chunk past
        // max_payload and closes the session with a 413.
        if (body.size() > options_.max_payload) {
            close_session(s);
            return answer(response, 413, "application/json", R"({"code":3,"message":"Payload too large"})");
        }
    }
    bool upgraded;
    {
        std::scoped_lock lock(s->mutex);
        upgraded = s->websocket;
    }
    // Posts after the upgrade are refused; the session stays open on its WebSocket.
    if (upgraded) return answer_error(response, 3, "Bad request");
    // Packets are handled in body order; handle_packet ignores empty ones.
    for (std::string_view packet : split_polling_payload(body)) handle_packet(s, packet);
    answer(response, 200, "text/html", "ok");
}

void SocketIoServer::serve_websocket(HTTPServerRequest& request, HTTPServerResponse& response,
                                     const std::string& sid) {
    SessionPtr s;
    // A sid means an upgrade probe of an existing polling session; without one, the WebSocket
    // starts its own session.
    bool probing = !sid.empty();
    if (probing) {
        s = find_session(sid);
        bool ok = false;
        if (s) {
            std::scoped_lock lock(s->mutex);
            ok = !s->closed && !s->websocket && !s->probe_active;
            // Claiming probe_active here keeps a second probe out until this one ends.
            if (ok) s->probe_active = true;
        }
        if (!ok) return answer_error(response, 1, "Session ID unknown");
    } else if (!session_allowed(request.clientAddress().host().toString())) {
        return refuse_session(response);
    }
    std::unique_ptr<WebSocket> ws;
    try {
        ws = std::make_unique<WebSocket>(request, response);
    } catch (const Poco::Exception&) {
        if (s) {
            std::scoped_lock lock(s->mutex);
            // A failed handshake releases the probe claim, so the client can try again.
            s->probe_active = false;
        }
        return answer_error(response, 3, "Bad request");
    }
    try {
        // The frame size limit, a 5 s send timeout and a 30 s receive timeout apply to every
        // WebSocket.
        ws->setMaxPayloadSize(static_cast<int>(options_.max_payload));
        ws->setSendTimeout(Poco::Timespan(5, 0));
        ws->setReceiveTimeout(Poco::Timespan(30, 0));
        if (!probing) {
            // The session is created only after the handshake; if the limits were reached
            // meanwhile, the socket is closed with a policy-violation code.
            s = create_session(true, request.clientAddress().host().toString());
            if (!s) {
                ws->shutdown(WebSocket::WS_POLICY_VIOLATION, "Too many sessions");
                return;
            }
            std::string open = open_packet(*s);
            ws->sendFrame(open.data(), static_cast<int>(open.size()), WebSocket::FRAME_TEXT);
        }
    } catch (const Poco::Exception&) {
        // A probe's session belongs to its polling side and is not closed here.
        if (s && !probing) close_session(s);
        return;
    }
    run_websocket(*ws, s, probing);
}

void SocketIoServer::run_websocket(WebSocket& ws, SessionPtr s, bool probing) {
    FdGuard efd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // A probing connection leaves the queue to the long-poll until the upgrade packet arrives.
    bool active = !probing;
    if (active) {
        std::scoped_lock lock(s->mutex);
        s->wake_fd = efd.fd;
    }
    auto send_text = [&ws](const std::string& text) {
        ws.sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_TEXT);
    };
    Poco::Buffer<char> frame(0);
    std::string message;
    try {
        while (true) {
            std::deque<std::string> out;
            bool closed;
            {
                std::scoped_lock lock(s->mutex);
                // The queue is swapped out under the lock and sent after it, so slow sends never
                // hold up producers; a closed session is flushed before the loop ends.
                if (active) out.swap(s->queue);
                closed = s->closed;
            }
            for (const auto& p : out) send_text(p);
            if (closed) break;

            pollfd fds[2] = {{ws.impl()->sockfd(), POLLIN, 0}, {efd.fd, POLLIN, 0}};
            // Data already available is read without waiting; otherwise poll waits up to 5 s on
            // the socket and the eventfd.
            bool readable = ws.available() > 0;
            if (!readable) {
                if (::poll(fds, 2, 5000) < 0 && errno != EINTR) break;
                readable = fds[0].revents != 0;
                if (fds[1].revents) {
                    uint64_t count;
                    // Reading the eventfd resets its counter, so the next poll blocks again.
                    [[maybe_unused]] ssize_t n = ::read(efd.fd, &count, sizeof count);
                }
            }
            if (!readable) continue;

            frame.resize(0);
            int flags = 0;
            int n = ws.receiveFrame(frame, flags);
            int op = flags & WebSocket::FRAME_OP_BITMASK;
            // A zero-length read with no flags means the peer is gone.
            if ((n == 0 && flags == 0) || op == WebSocket::FRAME_OP_CLOSE) break;
            if (op == WebSocket::FRAME_OP_PING) {
                // Control pings are answered with a pong carrying the same payload.
                ws.sendFrame(frame.begin(), n, static_cast<int>(WebSocket::FRAME_FLAG_FIN) | static_cast<int>(WebSocket::FRAME_OP_PONG));
                continue;
            }
            if (op == WebSocket::FRAME_OP_PONG) continue;
            // The frame limit counts single frames; a message sent in
            // fragments is bounded here as a whole.
            if (message.size() + static_cast<size_t>(n) > options_.max_payload) {
                LOG_WARNING("Closing a Socket.IO client whose message exceeds {} bytes",
                            options_.max_payload);
                ws.shutdown(WebSocket::WS_PAYLOAD_TOO_BIG, "Message too big");
                break;
            }
            message.append(frame.begin(), static_cast<size_t>(n));
            // Fragments accumulate in message until the FIN frame completes it.
            if (!(flags & WebSocket::FRAME_FLAG_FIN)) continue;
            std::string text;
            text.swap(message);

            if (active) {
                handle_packet(s, text);
            } else if (text == "2probe") {
                send_text("3probe");
                std::scoped_lock lock(s->mutex);
                s->upgrading = true;
                s->cv.notify_all();  // a waiting long-poll ends so the client can pause polling
            } else if (text == "5") {
                std::scoped_lock lock(s->mutex);
                // On upgrade the session switches to WebSocket and this thread takes over wakeups;
                // the waiting long-poll returns, and the next iteration drains the packets queued
                // while polling.
                s->websocket = true;
                s->upgrading = false;
                s->wake_fd = efd.fd;
                s->cv.notify_all();
                active = true;
            }
        }
    } catch (const std::exception& e) {
        LOG_DEBUG("Socket.IO WebSocket ended: {}", e.what());
    }
    {
        std::scoped_lock lock(s->mutex);
        // wake_fd is cleared under the lock before FdGuard closes the eventfd, so wake(), called
        // under the same lock, never writes to a closed descriptor; it is cleared only while it is
        // still this thread's.
        if (s->wake_fd == efd.fd) s->wake_fd = -1;
        // A probe that never upgraded releases its flags and leaves the polling session open; an
        // active connection closes its session.
        if (!active) {
            s->probe_active = false;
            s->upgrading = false;
        }
    }
    if (active) close_session(s);
    try {
        ws.shutdown();
    } catch (...) {
        // the peer may be gone already
    }
}

}  // namespace hk::web
