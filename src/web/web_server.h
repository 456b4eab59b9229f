#pragma once

// The web interface's HTTP server: the routes of the runtime's route table,
// the Socket.IO server under /socket.io/, and the web subsystem's own routes
// (pages, recordings, status, logs, support upload, settings and tone-set
// exchange), registered when the server is built.
//
// main builds one WebServer at start-up (the web application, not started),
// points the runtime's emitter at it, fills `hooks`, and the detection loop's
// start calls start_web_server().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/exchange.h"
#include "app/runtime.h"
#include "web/socketio_server.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/StreamSocket.h>

namespace Poco {
class ThreadPool;
}  // namespace Poco

namespace hk::web {

class ConnectionAcceptor;

// What the web routes need from subsystems that are wired by main. Set before
// the server starts; an unset hook gives the neutral answer.
struct WebHooks {
    // Descriptions of the tone sets of every alert in progress, one list per
    // alert in alert-list order, taken under alert_list_lock.
    std::function<std::vector<std::vector<std::string>>()> active_alerts;
    app::ExchangeHooks exchange;
};

// Limits that keep one misbehaving client from taking the server's threads.
struct WebLimits {
    // Request threads; each long-poll and WebSocket holds one as well.
    int max_threads = 96;
    // A request's headers must be in this long after the connection opened or
    // its previous request ended (plus the keep-alive wait); otherwise 408.
    std::chrono::milliseconds header_deadline{10000};
    std::chrono::milliseconds keep_alive{10000};
};

// Deadlines on the request headers of open connections, enforced by a thread
// of its own that shuts down the connections that miss theirs.
class HeaderDeadlines {
public:
    HeaderDeadlines(std::chrono::milliseconds deadline, std::chrono::milliseconds idle);
    ~HeaderDeadlines();
    HeaderDeadlines(const HeaderDeadlines&) = delete;
    HeaderDeadlines& operator=(const HeaderDeadlines&) = delete;

    void arm(const void* connection,
             const Poco::Net::StreamSocket& socket);  // the connection opened
    void disarm(const void* connection);              // headers are in
    void rearm(const void* connection);               // a request ended
    void remove(const void* connection);              // the connection closed

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Poco::Net::StreamSocket socket;
        std::optional<Clock::time_point> deadline;
    };
    void watch();

    const std::chrono::milliseconds deadline_, idle_;
    std::mutex mutex_;  // guards entries_ and stopping_
    std::condition_variable cv_;
    std::map<const void*, Entry> entries_;
    bool stopping_ = false;
    std::thread watcher_;
};

class WebServer {
public:
    // Largest request body: a settings or tone-set file as JSON, with room to spare.
    static constexpr std::size_t kMaxBody = 2 * 1024 * 1024;

    // `gui_dir`: the static interface, normally "gui" beside the executable.
    WebServer(app::Runtime& rt, std::filesystem::path gui_dir, SocketIoOptions socketio = {},
              WebLimits limits = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds and starts serving on its own threads; throws when the address
    // cannot be bound. Port 0 picks a free port (tests).
    void start(const std::string& host, std::uint16_t port);
    std::uint16_t port() const { return port_; }

    SocketIoServer& socketio() { return socketio_; }
    HeaderDeadlines& deadlines() { return deadlines_; }
    // This machine's names, which a Host header may give besides IP literals and localhost.
    const std::vector<std::string>& own_names() const { return own_names_; }
    app::Runtime& runtime() { return rt_; }
    const std::filesystem::path& gui_dir() const { return gui_dir_; }

    WebHooks hooks;

private:
    app::Runtime& rt_;
    std::filesystem::path gui_dir_;
    const WebLimits limits_;
    SocketIoServer socketio_;
    HeaderDeadlines deadlines_;
    std::unique_ptr<Poco::ThreadPool> pool_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
    std::unique_ptr<ConnectionAcceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::string> own_names_;
};

// The "gui" directory beside the running executable, or that of its
// installed tree.
std::filesystem::path default_gui_dir();

// Started once by the detection loop's start: listens on 127.0.0.1, or on
// every interface with allow_remote_access 1, at gui_remote_access_port, then
// waits 1 s. Throws when the server cannot start; the caller logs it and goes
// on without the interface.
void start_web_server(WebServer& server);

}  // namespace hk::web
