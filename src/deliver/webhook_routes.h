#pragma once

// GET /api/webhooks and POST /api/webhooks: the webhook sections of the
// settings file, for the settings page. A POST replaces them all.

#include <memory>

namespace hk::app {
struct Runtime;
}

namespace hk::deliver {

class WebhookSink;

void register_webhook_routes(app::Runtime& rt, std::shared_ptr<WebhookSink> sink);

}  // namespace hk::deliver
