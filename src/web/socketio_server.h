#pragma once

// A Socket.IO v5 server over Engine.IO v4, served by the Poco HTTP server under
// /socket.io/: long-polling and WebSocket transports with the upgrade from one
// to the other, ping/pong with time-outs, cross-origin "*", the default
// namespace only. The server handles no client events; it only emits.
//
// Emitting never waits for a client: each session has a queue that its
// transport drains on the request thread that serves it (a pending long-poll,
// or the WebSocket's thread, woken through an eventfd). A session whose queue
// overflows, or that stops answering pings, is closed; the others go on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/emitter.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
class WebSocket;
}  // namespace Poco::Net

namespace hk::web {

struct SocketIoOptions {
    int ping_interval_ms = 25000;
    int ping_timeout_ms = 20000;
    std::size_t max_payload = 1000000;
    // Packets waiting for one client before it counts as dead.
    std::size_t max_queued_packets = 1000;
    // Sessions open at once, in all and from one client address; each holds
    // a request thread while it waits or listens.
    std::size_t max_sessions = 48;
    std::size_t max_sessions_per_client = 16;
};

class SocketIoServer : public app::Emitter {
public:
    static constexpr std::string_view kPath = "/socket.io/";

    explicit SocketIoServer(SocketIoOptions options = {});
    ~SocketIoServer() override;
    SocketIoServer(const SocketIoServer&) = delete;
    SocketIoServer& operator=(const SocketIoServer&) = delete;

    // Sends the event to every connected client; safe from any thread.
    void emit(std::string_view event, std::string json_data) override;

    // Serves one HTTP request whose path starts with kPath.
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    // Clients connected to the default namespace now.
    std::size_t connected_clients() const;
    // Engine sessions open now, connected or not.
    std::size_t open_sessions() const;

private:
    struct Session;
    using SessionPtr = std::shared_ptr<Session>;
    using Clock = std::chrono::steady_clock;

    // A new session, or none when the limits are reached.
    SessionPtr create_session(bool websocket, const std::string& client);
    bool session_allowed(const std::string& client) const;
    SessionPtr find_session(const std::string& sid) const;
    std::string open_packet(const Session& s) const;

    void serve_polling_get(const SessionPtr& s, Poco::Net::HTTPServerResponse& response);
    void serve_polling_post(const SessionPtr& s, Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response);
    void serve_websocket(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                         const std::string& sid);
    void run_websocket(Poco::Net::WebSocket& ws, SessionPtr s, bool probing);

    void handle_packet(const SessionPtr& s, std::string_view packet);
    void handle_socketio(const SessionPtr& s, std::string_view packet);
    // Queues an engine packet; closes the session when its queue overflows.
    void send(const SessionPtr& s, std::string packet);
    void close_session(const SessionPtr& s);
    void heartbeat_loop();

    const SocketIoOptions options_;

    mutable std::mutex sessions_mutex_;  // guards sessions_
    std::map<std::string, SessionPtr> sessions_;
    std::atomic<std::size_t> connected_{0};

    std::mutex heartbeat_mutex_;  // guards stopping_ and session_added_
    std::condition_variable heartbeat_cv_;
    bool stopping_ = false;
    bool session_added_ = false;  // wakes the heartbeat, which sleeps while there are no sessions
    std::thread heartbeat_;
};

}  // namespace hk::web
