#pragma once

// MQTT: alert events to a broker (libmosquitto on its own network thread),
// with Home Assistant discovery. Section [MQTT] of the settings file:
// `server` (empty: off), `port` (1883), `username`, `password`, `tls` (0/1,
// verified against cacert.pem or the system store), `topic_prefix`
// ("harkwell") and `discovery` (1).
//
// Topics under {topic_prefix}/{instance}/: "availability" (online/offline,
// retained, offline also as the last will), "page" (a page heard), "alert"
// (an alert opened, began and ended recording), "recording" (an audio file
// ready), and per tone set "tone_set/{id}/state" (ON while its alert records)
// and ".../attributes". With discovery, one retained binary-sensor config per
// tone set under homeassistant/, all of one Harkwell device. The broker being
// away never holds up anything: publishing only queues, and the client
// reconnects with back-off.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/events.h"

struct mosquitto;

namespace hk::app {
struct Runtime;
}
namespace hk::util {
class IniFile;
}

namespace hk::deliver {

struct MqttConfig {
    std::string server;
    int port = 1883;
    std::string username;
    std::string password;
    bool tls = false;
    std::string topic_prefix = "harkwell";
    bool discovery = true;
};

// The [MQTT] section, or nothing when there is none or no server in it.
std::optional<MqttConfig> read_mqtt_config(const util::IniFile& ini);

// Lower-case letters, digits and "_" only: a topic level and an id for
// Home Assistant.
std::string mqtt_slug(const std::string& text);

class MqttSink : public app::EventPublisher {
  public:
    static constexpr int kKeepAliveSeconds = 30;

    // `tone_sets` gives the descriptions to announce; `instance` names this
    // program in topics.
    MqttSink(app::Runtime& rt, MqttConfig config, std::string instance,
             std::function<std::vector<std::string>()> tone_sets);
    ~MqttSink() override;
    MqttSink(const MqttSink&) = delete;
    MqttSink& operator=(const MqttSink&) = delete;

    // Starts connecting in the background; false when the client cannot be made.
    bool start();

    void publish(const app::Event& event) override;

    std::string base_topic() const { return config_.topic_prefix + "/" + instance_; }

  private:
    static void on_connect(mosquitto* m, void* self, int rc);
    static void on_disconnect(mosquitto* m, void* self, int rc);
    void connected();
    bool send(const std::string& topic, const std::string& payload, bool retain);
    void announce(const std::string& description);
    void set_state(const std::string& description, bool on);

    app::Runtime& rt_;
    MqttConfig config_;
    std::string instance_;
    std::function<std::vector<std::string>()> tone_sets_;
    mosquitto* client_ = nullptr;

    std::mutex mutex_;  // guards everything below
    std::set<std::string> announced_;
    std::set<std::string> on_;  // tone sets whose alert records
    std::map<std::pair<std::string, double>, std::set<std::string>>
        alerts_;                                     // first page -> its tone sets
    std::map<std::string, std::string> attributes_;  // tone set -> attributes JSON
    bool reported_down_ = false;
};

}  // namespace hk::deliver
