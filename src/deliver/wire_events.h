#pragma once

// Wires the alert-event sinks: the history database with its routes (and,
// as they come, the other channels). Call before start-up runs and after the
// old-file sweep hook is set, which then also prunes the history.

#include <functional>
#include <memory>

namespace hk::app {
struct Runtime;
struct StartupHooks;
}  // namespace hk::app

namespace hk::deliver {

class HistoryStore;
class MqttSink;
class WebhookSink;

struct EventSinks {
    std::shared_ptr<HistoryStore> history;  // made once the log directory is known
    std::shared_ptr<WebhookSink> webhooks;
    std::shared_ptr<MqttSink> mqtt;  // when [MQTT] names a server
};

std::shared_ptr<EventSinks> wire_events(app::Runtime& rt, app::StartupHooks& hooks,
                                        std::function<void()>& old_file_sweep);

}  // namespace hk::deliver
