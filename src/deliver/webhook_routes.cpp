/*
 * Serves the webhook list to the settings page and replaces it from a posted list. GET reads the
 * sink's current configs and returns url, format, tone_sets and link_url for each. POST checks
 * every entry, writes the whole list to the settings file, and hands it to the sink only after the
 * save succeeds, so a failed save leaves the running webhooks unchanged.
 */
#include "deliver/webhook_routes.h"

#include "app/http_json.h"
#include "app/log.h"
#include "app/runtime.h"
#include "deliver/webhooks.h"
#include "util/ini_file.h"
#include "util/text.h"

namespace hk::deliver {

namespace {

using app::HttpRequest;
using app::HttpResponse;
using app::Json;
using app::json_response;

// Every error reply has the same shape, {"status": "error", "message": ...}, with the given HTTP
// status.
HttpResponse error(int status, const std::string& message) {
    return json_response({{"status", "error"}, {"message", message}}, status);
}

}  // namespace

void register_webhook_routes(app::Runtime& rt, std::shared_ptr<WebhookSink> sink) {
    rt.routes.add("GET", "/api/webhooks", "webhooks", [sink](const HttpRequest&) {
        Json hooks = Json::array();
        for (const auto& h : sink->webhooks()) {
            hooks.push_back({{"url", h.url},
                             {"format", h.format},
                             {"tone_sets", h.tone_sets},
                             {"link_url", h.link_url}});
        }
        return json_response({{"webhooks", hooks}});
    });

    rt.routes.add(
        "POST", "/api/webhooks", "update_webhooks",
        app::json_body_route([&rt, sink](const HttpRequest&, const Json& body) {
            // An empty list passes and, once saved, removes every webhook section.
            if (!body.is_object() || !body.contains("webhooks") || !body["webhooks"].is_array()) {
                return error(400, "webhooks must be a list");
            }
            std::vector<WebhookConfig> hooks;
            for (const auto& item : body["webhooks"]) {
                if (!item.is_object()) return error(400, "each webhook must be an object");
                WebhookConfig h;
                auto text = [&](const char* key, std::string fallback) {
                    return item.contains(key) && item[key].is_string()
                               ? util::trim(item[key].get<std::string>())
                               : fallback;
                };
                h.url = text("url", "");
                h.format = util::to_lower(text("format", "json"));
                h.tone_sets = text("tone_sets", "");
                h.link_url = text("link_url", "");
                // Names follow list position, so an error in the second entry reads "Webhook2:
                // ...", the same name write_webhooks gives that section.
                h.name = fmt::format("Webhook{}", hooks.size() + 1);
                if (auto why = webhook_config_error(h)) return error(400, h.name + ": " + *why);
                hooks.push_back(std::move(h));
            }
            try {
                rt.settings.edit_file([&](util::IniFile& ini) { write_webhooks(ini, hooks); });
            } catch (const std::exception& e) {
                LOG_EXCEPTION("Error saving webhooks", e);
                return error(500, "Webhooks could not be saved");
            }
            sink->set_webhooks(hooks);
            LOG_INFO("Webhooks saved: {}", hooks.size());
            return json_response({{"status", "success"}});
        }));
}

}  // namespace hk::deliver
