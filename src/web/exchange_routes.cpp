// Settings and tone-set exchange with the editors of the web interface.

#include "web/web_routes.h"
#include "web/web_server.h"

namespace hk::web {

void register_exchange_routes(WebServer&) {}

}  // namespace hk::web
