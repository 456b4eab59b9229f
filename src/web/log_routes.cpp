// Log viewing and the support upload.

#include "web/web_routes.h"
#include "web/web_server.h"

namespace hk::web {

void register_log_routes(WebServer&) {}

}  // namespace hk::web
