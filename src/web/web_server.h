#pragma once

// The web interface's HTTP server: the routes of the runtime's route table,
// the Socket.IO server under /socket.io/, and the web subsystem's own routes
// (pages, recordings, status, logs, support upload, settings and tone-set
// exchange), registered when the server is built.
//
// main builds one WebServer at start-up (the web application, not started),
// points the runtime's emitter at it, fills `hooks`, and the detection loop's
// start calls start_web_server().

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/exchange.h"
#include "app/runtime.h"
#include "web/socketio_server.h"

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
}
}  // namespace Poco

namespace hk::web {

// What the web routes need from subsystems that are wired by main. Set before
// the server starts; an unset hook gives the neutral answer.
struct WebHooks {
    // Descriptions of the tone sets of every alert in progress, one list per
    // alert in alert-list order, taken under alert_list_lock.
    std::function<std::vector<std::vector<std::string>>()> active_alerts;
    app::ExchangeHooks exchange;
};

class WebServer {
public:
    static constexpr int kMaxThreads = 128;  // each long-poll and WebSocket holds one

    // `gui_dir`: the static interface, normally "gui" beside the executable.
    WebServer(app::Runtime& rt, std::filesystem::path gui_dir, SocketIoOptions socketio = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds and starts serving on its own threads; throws when the address
    // cannot be bound. Port 0 picks a free port (tests).
    void start(const std::string& host, std::uint16_t port);
    std::uint16_t port() const { return port_; }

    SocketIoServer& socketio() { return socketio_; }
    app::Runtime& runtime() { return rt_; }
    const std::filesystem::path& gui_dir() const { return gui_dir_; }

    WebHooks hooks;

private:
    app::Runtime& rt_;
    std::filesystem::path gui_dir_;
    SocketIoServer socketio_;
    std::unique_ptr<Poco::ThreadPool> pool_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
    std::uint16_t port_ = 0;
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
