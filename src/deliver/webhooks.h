#pragma once

// Webhooks and push: the sections [Webhook1], [Webhook2], ... of the settings
// file, each with `url`, `format` (json: every alert event as JSON; push: a
// plain-text body with Title, Priority and Click headers, when a page is heard
// and when its recording is ready; chat: {"content": ...} at the same two
// moments), `tone_sets` (comma-separated descriptions, empty for all) and
// `link_url` (where links in messages point; empty: this machine's name and
// web port). Each post is a task-pool job of three attempts 5 s apart; every
// outcome is published as a delivery event.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/events.h"
#include "deliver/http_poster.h"

namespace hk::app {
struct Runtime;
}
namespace hk::util {
class IniFile;
}

namespace hk::deliver {

struct WebhookConfig {
    std::string name;  // the section, "Webhook1"
    std::string url;
    std::string format = "json";
    std::string tone_sets;
    std::string link_url;

    // Whether pages of this tone set go to this webhook.
    bool wants(const std::string& description) const;
};

// The webhook sections in their order; sections without a url are left out.
std::vector<WebhookConfig> read_webhooks(const util::IniFile& ini);
// Replaces every webhook section with `hooks`, named Webhook1, Webhook2, ...
void write_webhooks(util::IniFile& ini, const std::vector<WebhookConfig>& hooks);
// Why a webhook cannot be stored, or nothing when it can.
std::optional<std::string> webhook_config_error(const WebhookConfig& hook);

// Where links in messages point by default: this machine's name and the web port.
std::string default_link_base(const app::Runtime& rt);
std::string this_host_name();

// An event as JSON text, as webhooks and MQTT send it; links start with `link_base`.
std::string event_json(const app::Event& event, const std::string& link_base,
                       const std::string& instance_id);

// The request a webhook makes for an event, or nothing when its format skips it.
std::optional<HttpPost> webhook_post(const WebhookConfig& hook, const app::Event& event,
                                     const std::string& link_base, const std::string& instance_id);

class WebhookSink : public app::EventPublisher {
  public:
    static constexpr int kAttempts = 3;
    static constexpr double kRetrySeconds = 5.0;

    WebhookSink(app::Runtime& rt, std::shared_ptr<HttpPoster> poster);

    void set_webhooks(std::vector<WebhookConfig> hooks);
    std::vector<WebhookConfig> webhooks() const;

    void publish(const app::Event& event) override;

  private:
    std::string link_base(const WebhookConfig& hook) const;

    app::Runtime& rt_;
    std::shared_ptr<HttpPoster> poster_;
    mutable std::mutex mutex_;  // guards hooks_
    std::vector<WebhookConfig> hooks_;
};

}  // namespace hk::deliver
