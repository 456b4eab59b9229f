// Settings and tone-set exchange with the editors of the web interface.

#include "app/exchange.h"
#include "app/http_json.h"
#include "web/web_routes.h"
#include "web/web_server.h"

namespace hk::web {

using app::HttpRequest;
using app::Json;

// Registers a GET and a POST on each of two paths, each handing straight to an app exchange
// function. hooks and rt are captured by reference, so the server and its runtime must outlive the
// routes.
void register_exchange_routes(WebServer& server) {
    app::Runtime& rt = server.runtime();
    const app::ExchangeHooks& hooks = server.hooks.exchange;
    rt.routes.add("GET", "/api/tones_json", "send_tones_json", [&rt](const HttpRequest& req) {
        // Without a tonefile query parameter tones.cfg is used, and a missing key is passed on as
        // empty text.
        return app::send_tones_json(rt, req.query_param("tonefile").value_or("tones.cfg"),
                                    req.query_param("key").value_or(""));
    });
    rt.routes.add("GET", "/api/config_json", "send_config_json",
                  [&rt, &hooks](const HttpRequest&) { return app::send_config_json(rt, hooks); });
    rt.routes.add("POST", "/api/tones_json", "receive_tones_json",
                  app::json_body_route([&rt, &hooks](const HttpRequest&, const Json& body) {
                      return app::receive_tones_json(rt, hooks, body);
                  }));
    rt.routes.add("POST", "/api/config_json", "receive_config_json",
                  app::json_body_route([&rt, &hooks](const HttpRequest&, const Json& body) {
                      return app::receive_config_json(rt, hooks, body);
                  }));
}

}  // namespace hk::web
