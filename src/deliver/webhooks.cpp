/*
 * Turns alert events into HTTP posts for the configured webhooks and moves webhook settings to and
 * from the settings file. read_webhooks, write_webhooks and webhook_config_error convert between
 * the Webhook sections and WebhookConfig values. webhook_post builds one event's request by
 * format, using event_json or message_for. WebhookSink::publish does this for each matching hook,
 * publishes a pending delivery event, and queues a job that retries the post and publishes the
 * outcome under the same delivery id; the hook list is read and replaced only under mutex_.
 */
#include "deliver/webhooks.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "app/http_json.h"
#include "app/log.h"
#include "app/runtime.h"
#include "util/ini_file.h"
#include "util/text.h"

namespace hk::deliver {

namespace {

using app::Json;

constexpr std::string_view kSectionPrefix = "Webhook";

// A section counts when it is "Webhook" in any letter case followed by one or more digits and
// nothing else: "webhook12" counts, while "Webhook" and "Webhook1a" do not.
bool is_webhook_section(const std::string& name) {
    if (name.size() <= kSectionPrefix.size()) return false;
    if (util::to_lower(name.substr(0, kSectionPrefix.size())) != "webhook") return false;
    return std::all_of(name.begin() + static_cast<long>(kSectionPrefix.size()), name.end(),
                       [](unsigned char c) { return std::isdigit(c); });
}

std::string time_text(double t) {
    return util::format_local_time(t, "%H:%M:%S on %m/%d/%y");
}

// Every byte other than letters, digits and "-_.~" becomes %XX in upper-case hex, slashes
// included: "a b/c.mp3" gives "a%20b%2Fc.mp3", a single segment after "/audio/".
std::string url_encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Header values carry no line breaks or other control characters.
std::string header_safe(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Control characters are replaced rather than dropped, so "A\r\nB" becomes "A  B".
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return out;
}

// Scheme and host of a URL, which names a webhook in the history without its
// path and query (where tokens live).
std::string url_host(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    auto start = scheme + 3;
    auto end = url.find_first_of("/?#", start);
    std::string host =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto at = host.rfind('@'); at != std::string::npos)
        host = host.substr(at + 1);  // no credentials
    return url.substr(0, start) + host;
}

struct Message {
    std::string title;
    std::string text;
    std::string priority;
    std::string click;
};

// The two moments that push and chat tell people of.
std::optional<Message> message_for(const app::Event& e, const std::string& link_base) {
    const std::string& d = e.page.description;
    if (e.type == app::EventType::AlertStarted || e.type == app::EventType::PageStacked) {
        return Message{d + " page", d + " page received at " + time_text(e.page.alert_time), "high",
                       link_base + "/history.html"};
    }
    if (e.type == app::EventType::AudioFile && e.detail == "mp3") {
        return Message{
            d + " recording",
            d + " recording of the page at " + time_text(e.page.alert_time) + " is ready",
            "default", link_base + "/audio/" + url_encode(e.path)};
    }
    return std::nullopt;
}

}  // namespace

// Each comma-separated piece is trimmed and compared exactly: "Engine 1, Medic" wants "Medic" but
// not "medic". When no piece is non-empty, as with "" or " , ", every description is wanted.
bool WebhookConfig::wants(const std::string& description) const {
    bool any = false;
    for (const auto& piece : util::split(tone_sets, ',')) {
        std::string name = util::trim(piece);
        if (name.empty()) continue;
        any = true;
        if (name == description) return true;
    }
    return !any;
}

std::vector<WebhookConfig> read_webhooks(const util::IniFile& ini) {
    std::vector<WebhookConfig> out;
    for (const auto& section : ini.sections()) {
        if (!is_webhook_section(section)) continue;
        WebhookConfig hook;
        hook.name = section;
        hook.url = util::trim(ini.raw(section, "url").value_or(""));
        // A section without a url is dropped silently; any other invalid section is logged and
        // dropped, and the rest still load.
        if (hook.url.empty()) continue;
        hook.format = util::to_lower(util::trim(ini.raw(section, "format").value_or("json")));
        hook.tone_sets = util::trim(ini.raw(section, "tone_sets").value_or(""));
        hook.link_url = util::trim(ini.raw(section, "link_url").value_or(""));
        if (auto error = webhook_config_error(hook)) {
            LOG_WARNING("Webhook {} left out: {}", section, *error);
            continue;
        }
        out.push_back(std::move(hook));
    }
    return out;
}

void write_webhooks(util::IniFile& ini, const std::vector<WebhookConfig>& hooks) {
    // All old webhook sections go first, then the list is renumbered from 1, so saving the hooks
    // read from Webhook2 and Webhook5 writes Webhook1 and Webhook2.
    for (const auto& section : ini.sections()) {
        if (is_webhook_section(section)) ini.remove_section(section);
    }
    int n = 0;
    for (const auto& hook : hooks) {
        std::string section = fmt::format("{}{}", kSectionPrefix, ++n);
        ini.add_section(section);
        ini.set(section, "url", hook.url);
        ini.set(section, "format", hook.format);
        ini.set(section, "tone_sets", hook.tone_sets);
        ini.set(section, "link_url", hook.link_url);
    }
}

std::optional<std::string> webhook_config_error(const WebhookConfig& hook) {
    for (const std::string* field : {&hook.url, &hook.tone_sets, &hook.link_url, &hook.format}) {
        for (unsigned char c : *field) {
            if (c < 0x20 || c == 0x7f) return "control characters are not allowed";
        }
        if (field->find('%') != std::string::npos && field != &hook.url)
            return "\"%\" is not allowed";
    }
    auto http = [](const std::string& u) {
        return u.starts_with("http://") || u.starts_with("https://");
    };
    if (!http(hook.url) || url_host(hook.url).size() <= hook.url.find("://") + 3) {
        return "url must be an http:// or https:// address";
    }
    if (!hook.link_url.empty() && !http(hook.link_url))
        return "link_url must be an http:// or https:// address";
    if (hook.format != "json" && hook.format != "push" && hook.format != "chat") {
        return "format must be json, push or chat";
    }
    return std::nullopt;
}

std::string event_json(const app::Event& e, const std::string& link_base,
                       const std::string& instance_id) {
    Json j = {{"event", std::string(app::event_type_name(e.type))},
              {"time", e.time},
              {"time_text", time_text(e.time)},
              {"instance_id", instance_id},
              {"description", e.page.description},
              {"page_time", e.page.alert_time}};
    if (!e.alert.empty())
        j["alert"] = {{"description", e.alert.description}, {"time", e.alert.alert_time}};
    switch (e.type) {
        case app::EventType::Detection:
            j["tone_kind"] = e.tone_kind;
            // Times of zero or less are sent as JSON null rather than 0.
            j["tone_end_time"] = e.tone_end_time > 0 ? Json(e.tone_end_time) : Json();
            j["detected_time"] = e.detected_time > 0 ? Json(e.detected_time) : Json();
            break;
        case app::EventType::RecordingEnded:
            j["state"] = e.state;
            j["duration"] = e.duration;
            break;
        case app::EventType::AudioFile:
            j["file"] = e.path;
            j["kind"] = e.detail;
            j["recording_url"] = link_base + "/audio/" + url_encode(e.path);
            break;
        case app::EventType::Delivery:
            j["channel"] = e.channel;
            j["kind"] = e.detail;
            j["target"] = e.target;
            j["state"] = e.state;
            j["reason"] = e.reason.empty() ? Json() : Json(e.reason);
            j["attempts"] = e.attempts > 0 ? Json(e.attempts) : Json();
            break;
        default:
            break;
    }
    return app::to_json_text(j);
}

std::optional<HttpPost> webhook_post(const WebhookConfig& hook, const app::Event& e,
                                     const std::string& link_base, const std::string& instance_id) {
    // A webhook's own outcomes would start a post of their own, for ever.
    if (e.type == app::EventType::Delivery && e.channel == "webhook") return std::nullopt;
    HttpPost post;
    post.url = hook.url;
    // Json hooks get every event; push and chat get only the ones message_for accepts.
    if (hook.format == "json") {
        post.content_type = "application/json";
        post.body = event_json(e, link_base, instance_id);
        return post;
    }
    auto message = message_for(e, link_base);
    if (!message) return std::nullopt;
    if (hook.format == "push") {
        post.content_type = "text/plain; charset=utf-8";
        post.body = message->text;
        post.headers = {{"Title", header_safe(message->title)},
                        {"Priority", message->priority},
                        {"Click", header_safe(message->click)}};
    } else {
        post.content_type = "application/json";
        post.body = app::to_json_text({{"content", message->text + "\n" + message->click}});
    }
    return post;
}

WebhookSink::WebhookSink(app::Runtime& rt, std::shared_ptr<HttpPoster> poster)
    : rt_(rt), poster_(std::move(poster)) {}

void WebhookSink::set_webhooks(std::vector<WebhookConfig> hooks) {
    std::scoped_lock lock(mutex_);
    hooks_ = std::move(hooks);
}

std::vector<WebhookConfig> WebhookSink::webhooks() const {
    std::scoped_lock lock(mutex_);
    return hooks_;
}

std::string WebhookSink::link_base(const WebhookConfig& hook) const {
    if (!hook.link_url.empty()) {
        std::string base = hook.link_url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        return base;
    }
    return default_link_base(rt_);
}

std::string this_host_name() {
    char host[256] = "";
    // The zeroed buffer and the length one byte short keep a terminator even when the name is cut;
    // a failure or an empty name gives "localhost".
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    return host;
}

std::string default_link_base(const app::Runtime& rt) {
    return fmt::format("http://{}:{}", this_host_name(), rt.settings.get()->gui_remote_access_port);
}

void WebhookSink::publish(const app::Event& event) {
    const std::string instance_id = rt_.settings.get()->instance_id;
    // webhooks() returns a copy, so a POST replacing the list during this loop does not affect it,
    // and no lock is held while posting.
    for (const auto& hook : webhooks()) {
        if (!hook.wants(event.page.description)) continue;
        auto post = webhook_post(hook, event, link_base(hook), instance_id);
        if (!post) continue;

        // Pending is published before the job is queued, so receivers see "pending" before "sent"
        // or "failed" with the same delivery_id.
        app::Event pending;
        pending.type = app::EventType::Delivery;
        pending.time = rt_.clock.now();
        pending.page = event.page;
        pending.alert = event.alert;
        pending.channel = "webhook";
        pending.detail = std::string(app::event_type_name(event.type));
        pending.target = hook.name + " " + url_host(hook.url);
        pending.delivery_id = app::next_delivery_id();
        pending.state = "pending";
        rt_.events.publish(pending);

        // The job holds Runtime by reference and the poster by shared pointer, so the runtime must
        // outlive queued jobs.
        app::Runtime& rt = rt_;
        auto poster = poster_;
        auto queued = rt.task_pool.run_async("webhook", [&rt, poster, post = std::move(*post),
                                                         pending]() mutable {
            HttpPostResult result;
            int attempt = 0;
            // With kAttempts 3 and kRetrySeconds 5, a hook that keeps failing sleeps twice, about
            // 10 seconds plus three post times, before "failed"; there is no sleep after the last
            // attempt.
            for (;;) {
                ++attempt;
                result = poster->post(post);
                if (result.ok() || attempt >= kAttempts) break;
                std::string why =
                    result.status ? fmt::format("HTTP {}", result.status) : result.error;
                LOG_WARNING(
                    "Webhook not sent to {} on attempt {}, trying again in five seconds: {}",
                    pending.target, attempt, why);
                rt.clock.sleep(kRetrySeconds);
            }
            app::Event done = pending;
            done.time = rt.clock.now();
            done.attempts = attempt;
            done.state = result.ok() ? "sent" : "failed";
            if (!result.ok()) {
                done.reason = result.status ? fmt::format("HTTP {}", result.status) : result.error;
                LOG_ERROR("Webhook not sent to {} after {} attempts: {}", pending.target, attempt,
                          done.reason);
            }
            rt.events.publish(done);
        });
        // When the pool refuses the job, a failed event follows the pending one at once, so no
        // delivery stays pending.
        if (!queued) {
            pending.state = "failed";
            pending.reason = "could not be queued";
            rt_.events.publish(pending);
        }
    }
}

}  // namespace hk::deliver
