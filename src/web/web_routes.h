#pragma once

// The web subsystem's own routes, registered on the runtime's route table when
// the server is built.

namespace hk::web {

class WebServer;

// Pages, recordings, version, recordings list, echo test, alert status, exit.
void register_core_routes(WebServer& server);
// Log viewing and the support upload.
void register_log_routes(WebServer& server);
// Settings and tone-set exchange with the editors.
void register_exchange_routes(WebServer& server);

inline void register_web_routes(WebServer& server) {
    register_core_routes(server);
    register_log_routes(server);
    register_exchange_routes(server);
}

}  // namespace hk::web
