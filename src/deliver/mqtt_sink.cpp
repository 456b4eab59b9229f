/*
 * Publishes alert events to an MQTT broker through libmosquitto, whose own network thread
 * connects, reconnects and runs the connect and disconnect callbacks. start must run first: until
 * it has made a client, publish drops every event. Events arrive through publish on the caller's
 * thread, while connected runs on the network thread after each successful connect. The announced
 * and active tone sets and the cached attribute texts are therefore shared under mutex_ and copied
 * out before anything is sent. On every connect the retained availability, discovery, state and
 * attribute topics are sent again from that cache, so a broker that lost them gets them back.
 */
#include "deliver/mqtt_sink.h"

#include <mosquitto.h>

#include <cctype>
#include <cstring>
#include <filesystem>

#include "app/http_json.h"
#include "app/log.h"
#include "app/runtime.h"
#include "deliver/webhooks.h"
#include "util/ini_file.h"
#include "util/text.h"

namespace hk::deliver {

namespace {

using app::Json;

std::string time_text(double t) {
    return util::format_local_time(t, "%H:%M:%S on %m/%d/%y");
}

// A missing value or one that is not an integer gives the fallback; any other integer counts as
// true unless it is zero, so "2" is on, "0" is off and "yes" falls back.
bool flag(const std::optional<std::string>& v, bool fallback) {
    if (!v) return fallback;
    auto n = util::parse_int(util::trim(*v));
    return n ? *n != 0 : fallback;
}

// The static local runs mosquitto_lib_init once per process, even when several sinks start from
// different threads; its result is not checked.
void init_library() {
    static const int once = [] { return mosquitto_lib_init(); }();
    (void)once;
}

}  // namespace

std::optional<MqttConfig> read_mqtt_config(const util::IniFile& ini) {
    const std::string section = "MQTT";
    // With no section, or a server that trims to empty, MQTT stays off.
    if (!ini.has_section(section)) return std::nullopt;
    MqttConfig c;
    c.server = util::trim(ini.raw(section, "server").value_or(""));
    if (c.server.empty()) return std::nullopt;
    // A port that does not parse or lies outside 1..65535 keeps the default 1883 and logs a
    // warning.
    if (auto port = util::parse_int(util::trim(ini.raw(section, "port").value_or("1883")));
        port && *port > 0 && *port < 65536) {
        c.port = static_cast<int>(*port);
    } else {
        LOG_WARNING("MQTT port is not a port number; using 1883");
    }
    // Username and password are taken untrimmed, so surrounding spaces are part of them.
    c.username = ini.raw(section, "username").value_or("");
    c.password = ini.raw(section, "password").value_or("");
    c.tls = flag(ini.raw(section, "tls"), false);
    // An empty prefix, or one holding the MQTT wildcards + or #, keeps the default "harkwell".
    std::string prefix = util::trim(ini.raw(section, "topic_prefix").value_or(""));
    // A prefix may hold levels ("site/radio") but no wildcards.
    if (!prefix.empty() && prefix.find_first_of("+#") == std::string::npos) c.topic_prefix = prefix;
    // Discovery is on unless the key holds an integer 0.
    c.discovery = flag(ini.raw(section, "discovery"), true);
    return c;
}

// Letters and digits are lower-cased, and each run of other characters becomes one "_"; leading
// and trailing runs are dropped. "Fire Dept. #2" gives "fire_dept_2". Descriptions that differ
// only in case or punctuation get the same slug.
std::string mqtt_slug(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
        if (std::isalnum(ch)) {
            out += static_cast<char>(std::tolower(ch));
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    // "none" keeps a topic level from being empty when the text holds no letter or digit.
    return out.empty() ? "none" : out;
}

// The instance is slugged once here, so every topic, client id and unique id uses the same form.
MqttSink::MqttSink(app::Runtime& rt, MqttConfig config, std::string instance,
                   std::function<std::vector<std::string>()> tone_sets)
    : rt_(rt),
      config_(std::move(config)),
      instance_(mqtt_slug(instance)),
      tone_sets_(std::move(tone_sets)) {}

MqttSink::~MqttSink() {
    if (!client_) return;
    // This disconnect reaches on_disconnect with rc 0 and logs nothing. The network thread is then
    // stopped before the client it uses is destroyed.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
}

bool MqttSink::start() {
    init_library();
    // The client id is "harkwell-" plus the instance, with a clean session; passing this as
    // userdata is how the static callbacks find the sink.
    client_ = mosquitto_new(("harkwell-" + instance_).c_str(), true, this);
    if (!client_) {
        LOG_ERROR("MQTT client could not be made");
        return false;
    }
    const std::string availability = base_topic() + "/availability";
    // The will has to be set before connecting. If the connection drops without a disconnect, the
    // broker publishes a retained "offline" (7 bytes, QoS 1) on the availability topic, which
    // pairs with the "online" sent in connected.
    mosquitto_will_set(client_, availability.c_str(), 7, "offline", 1, true);
    if (!config_.username.empty()) {
        // A username with an empty password sends no password at all.
        mosquitto_username_pw_set(client_, config_.username.c_str(),
                                  config_.password.empty() ? nullptr : config_.password.c_str());
    }
    if (config_.tls) {
        std::error_code ec;
        // A cacert.pem in the working directory is used as the CA file; otherwise certificates
        // come from /etc/ssl/certs. A TLS setup error is only logged, and start goes on.
        bool bundle = std::filesystem::is_regular_file("cacert.pem", ec);
        int rc = mosquitto_tls_set(client_, bundle ? "cacert.pem" : nullptr,
                                   bundle ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            LOG_ERROR("MQTT TLS could not be set up: {}", mosquitto_strerror(rc));
    }
    // Reconnects wait 1 s at first, growing exponentially up to 60 s.
    mosquitto_reconnect_delay_set(client_, 1, 60, true);
    // The callbacks are set before connecting, so the first connect is not missed.
    mosquitto_connect_callback_set(client_, &MqttSink::on_connect);
    mosquitto_disconnect_callback_set(client_, &MqttSink::on_disconnect);
    int rc =
        mosquitto_connect_async(client_, config_.server.c_str(), config_.port, kKeepAliveSeconds);
    // A failed first connect is only a warning and does not fail start; for MOSQ_ERR_ERRNO the
    // system error text is shown.
    if (rc != MOSQ_ERR_SUCCESS) {
        LOG_WARNING("MQTT broker {}:{} not reached yet ({}); trying again in the background",
                    config_.server, config_.port,
                    rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    }
    rc = mosquitto_loop_start(client_);
    // Without the network thread nothing is sent or reconnected, so start reports false here.
    // client_ stays set, and the destructor still frees it.
    if (rc != MOSQ_ERR_SUCCESS) {
        LOG_ERROR("MQTT network thread could not start: {}", mosquitto_strerror(rc));
        return false;
    }
    LOG_INFO("MQTT publishing to {}:{} under {}", config_.server, config_.port, base_topic());
    return true;
}

// Runs on the network thread; rc is the broker's CONNACK code, non-zero when it refused.
void MqttSink::on_connect(mosquitto*, void* self, int rc) {
    auto* sink = static_cast<MqttSink*>(self);
    if (rc != 0) {
        LOG_WARNING("MQTT broker refused the connection: {}", mosquitto_connack_string(rc));
        return;
    }
    sink->connected();
}

void MqttSink::on_disconnect(mosquitto*, void* self, int rc) {
    auto* sink = static_cast<MqttSink*>(self);
    // rc 0 comes from the disconnect the destructor asks for.
    if (rc == 0) return;  // our own disconnect
    std::scoped_lock lock(sink->mutex_);
    // reported_down_ limits the warning to one per outage; connected clears it.
    if (!sink->reported_down_) {
        LOG_WARNING("MQTT connection lost; reconnecting in the background");
        sink->reported_down_ = true;
    }
}

void MqttSink::connected() {
    LOG_INFO("MQTT connected to {}:{}", config_.server, config_.port);
    // The callback runs outside the lock. Its descriptions are joined by those currently on, so an
    // active tone set is sent again even when the callback no longer lists it.
    std::vector<std::string> sets = tone_sets_ ? tone_sets_() : std::vector<std::string>{};
    std::set<std::string> on;
    std::map<std::string, std::string> attributes;
    {
        std::scoped_lock lock(mutex_);
        reported_down_ = false;
        // Clearing announced_ lets announce send every discovery config again on this connection.
        announced_.clear();
        for (const auto& d : on_) sets.push_back(d);
        on = on_;
        attributes = attributes_;
    }
    send(base_topic() + "/availability", "online", true);
    // done skips a description that is both listed and on, or that is listed twice.
    std::set<std::string> done;
    for (const auto& d : sets) {
        if (!done.insert(d).second) continue;
        announce(d);
        // ON or OFF follows on_ as copied above.
        send(base_topic() + "/tone_set/" + mqtt_slug(d) + "/state", on.count(d) ? "ON" : "OFF",
             true);
        if (auto a = attributes.find(d); a != attributes.end()) {
            send(base_topic() + "/tone_set/" + mqtt_slug(d) + "/attributes", a->second, true);
        }
    }
}

// Sends at QoS 1 and keeps no message id. The result only says whether libmosquitto accepted the
// message; failures are logged at debug level.
bool MqttSink::send(const std::string& topic, const std::string& payload, bool retain) {
    int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        LOG_DEBUG("MQTT publish to {} failed: {}", topic, mosquitto_strerror(rc));
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttSink::announce(const std::string& description) {
    {
        std::scoped_lock lock(mutex_);
        // A description is marked as announced even when discovery is off or the send fails; only
        // the next connect clears the mark.
        if (!announced_.insert(description).second) return;
    }
    if (!config_.discovery) return;
    const std::string slug = mqtt_slug(description);
    // unique_id and object_id join the instance and the slug: instance "north" and "Fire Dept"
    // give "harkwell_north_fire_dept". All configs share one device whose identifier is
    // "harkwell_" plus the instance.
    const std::string id = "harkwell_" + instance_ + "_" + slug;
    const std::string topic = base_topic() + "/tone_set/" + slug;
    Json config = {{"name", description},
                   {"unique_id", id},
                   {"object_id", id},
                   {"state_topic", topic + "/state"},
                   {"payload_on", "ON"},
                   {"payload_off", "OFF"},
                   {"json_attributes_topic", topic + "/attributes"},
                   {"availability_topic", base_topic() + "/availability"},
                   {"icon", "mdi:bullhorn"},
                   {"device",
                    {{"identifiers", Json::array({"harkwell_" + instance_})},
                     {"name", "Harkwell " + instance_},
                     {"manufacturer", "Harkwell"},
                     {"model", "Paging-tone decoder"},
                     {"sw_version", rt_.version}}}};
    // The config is retained, so Home Assistant finds it again after a restart of its own.
    send("homeassistant/binary_sensor/harkwell_" + instance_ + "/" + slug + "/config",
         app::to_json_text(config), true);
}

// on_ is kept so connected can restore the retained state after a reconnect.
void MqttSink::set_state(const std::string& description, bool on) {
    {
        std::scoped_lock lock(mutex_);
        if (on) {
            on_.insert(description);
        } else {
            on_.erase(description);
        }
    }
    send(base_topic() + "/tone_set/" + mqtt_slug(description) + "/state", on ? "ON" : "OFF", true);
}

void MqttSink::publish(const app::Event& e) {
    if (!client_) return;
    using app::EventType;
    const std::string link_base = default_link_base(rt_);
    // The event JSON is built for every event type, including the ones ignored below.
    const std::string json = event_json(e, link_base, rt_.settings.get()->instance_id);
    const std::string& d = e.page.description;
    switch (e.type) {
        case EventType::AlertStarted:
        case EventType::PageStacked: {
            announce(d);
            Json attributes = {{"description", d},
                               {"time", time_text(e.page.alert_time)},
                               {"recording_url", nullptr}};
            {
                std::scoped_lock lock(mutex_);
                // Tone sets are filed under the alert's first page (its description and time), so
                // RecordingEnded can switch off every tone set that joined that alert.
                alerts_[{e.alert.description, e.alert.alert_time}].insert(d);
                // recording_url stays null until the mp3 arrives; this cached text is what
                // connected sends again.
                attributes_[d] = app::to_json_text(attributes);
            }
            send(base_topic() + "/tone_set/" + mqtt_slug(d) + "/attributes",
                 app::to_json_text(attributes), true);
            set_state(d, true);
            // Only the /page send decides the delivery outcome; /alert is sent only for the page
            // that opened the alert.
            bool sent = send(base_topic() + "/page", json, false);
            if (e.type == EventType::AlertStarted) send(base_topic() + "/alert", json, false);
            // Each page yields one Delivery event on the runtime's events, with state sent or
            // failed and the /page topic as its target.
            app::Event outcome;
            outcome.type = EventType::Delivery;
            outcome.time = rt_.clock.now();
            outcome.page = e.page;
            outcome.alert = e.alert;
            outcome.channel = "mqtt";
            outcome.detail = "page";
            outcome.target = base_topic() + "/page";
            outcome.delivery_id = app::next_delivery_id();
            outcome.state = sent ? "sent" : "failed";
            if (!sent) outcome.reason = "not connected to the broker";
            rt_.events.publish(outcome);
            break;
        }
        case EventType::RecordingStarted:
            send(base_topic() + "/alert", json, false);
            break;
        case EventType::RecordingEnded: {
            send(base_topic() + "/alert", json, false);
            std::set<std::string> sets;
            {
                std::scoped_lock lock(mutex_);
                auto it = alerts_.find({e.alert.description, e.alert.alert_time});
                if (it != alerts_.end()) {
                    // The entry is taken and erased under the lock, so its tone sets are switched
                    // off only once.
                    sets = std::move(it->second);
                    alerts_.erase(it);
                }
            }
            // The alert's own description is added so it goes OFF even when no page was filed for
            // it.
            sets.insert(e.alert.description);
            for (const auto& s : sets) set_state(s, false);
            break;
        }
        case EventType::AudioFile:
            // Only mp3 files are published; other audio file kinds are ignored.
            if (e.detail == "mp3") {
                send(base_topic() + "/recording", json, false);
                Json attributes = {{"description", d},
                                   {"time", time_text(e.page.alert_time)},
                                   {"recording_url", Json::parse(json)["recording_url"]}};
                {
                    std::scoped_lock lock(mutex_);
                    attributes_[d] = app::to_json_text(attributes);
                }
                send(base_topic() + "/tone_set/" + mqtt_slug(d) + "/attributes",
                     app::to_json_text(attributes), true);
            }
            break;
        default:
            break;
    }
}

}  // namespace hk::deliver
