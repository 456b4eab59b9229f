/*
 * Creates the event sinks and hooks them into start-up and the old-file sweep. The webhook sink is
 * made at once; history, webhook configs and MQTT are set up in init_detection_timers, once
 * settings and the log directory are known. Each wrapper does its own work and then calls the hook
 * it replaced.
 */
#include "deliver/wire_events.h"

#include "app/housekeeping.h"
#include "app/log.h"
#include "app/runtime.h"
#include "app/startup.h"
#include "deliver/history_reader.h"
#include "deliver/history_routes.h"
#include "deliver/history_store.h"
#include "deliver/mqtt_sink.h"
#include "deliver/webhook_routes.h"
#include "deliver/webhooks.h"
#include "util/ini_file.h"

namespace hk::deliver {

std::shared_ptr<EventSinks> wire_events(app::Runtime& rt, app::StartupHooks& hooks,
                                        std::function<void()>& old_file_sweep) {
    auto sinks = std::make_shared<EventSinks>();
    sinks->webhooks = std::make_shared<WebhookSink>(rt, std::make_shared<CurlPoster>());

    // The log directory is known once the settings are read; the history opens
    // before the detection loop starts.
    hooks.init_detection_timers = [&rt, sinks, next = std::move(hooks.init_detection_timers)] {
        auto path = app::Logging::instance().logfiles_dir() / "history.sqlite";
        // Each stored change is sent as "history_update" with JSON such as {"alert_id": 42}; the
        // doubled braces are fmt escapes.
        sinks->history = std::make_shared<HistoryStore>(path, [&rt](std::int64_t alert_id) {
            rt.emit("history_update", fmt::format("{{\"alert_id\": {}}}", alert_id));
        });
        rt.events.add(sinks->history);
        register_history_routes(rt, std::make_shared<HistoryReader>(path));

        // If the settings cannot be read, the sink starts with no hooks but its routes are still
        // registered, so new hooks can be saved.
        try {
            sinks->webhooks->set_webhooks(read_webhooks(util::IniFile::load(rt.settings.path())));
        } catch (const std::exception& e) {
            LOG_EXCEPTION("Error reading webhooks", e);
        }
        rt.events.add(sinks->webhooks);
        register_webhook_routes(rt, sinks->webhooks);

        try {
            if (auto mqtt = read_mqtt_config(util::IniFile::load(rt.settings.path()))) {
                std::string instance = rt.settings.get()->instance_id;
                // Without an instance_id, MQTT names this instance by its host name.
                if (instance.empty()) instance = this_host_name();
                // Tone-set names are read from the table on each call, not fixed now.
                auto tone_sets = [&rt] {
                    std::vector<std::string> names;
                    for (const auto& r : rt.tone_table.snapshot()) names.push_back(r.description);
                    return names;
                };
                sinks->mqtt = std::make_shared<MqttSink>(rt, *mqtt, instance, tone_sets);
                if (sinks->mqtt->start()) rt.events.add(sinks->mqtt);
            }
        } catch (const std::exception& e) {
            LOG_EXCEPTION("Error starting MQTT", e);
        }
        if (next) next();
    };

    // Rows go with the files of the same age; the database files themselves
    // are marked fresh first so that the sweep never removes a quiet history.
    old_file_sweep = [&rt, sinks, sweep = std::move(old_file_sweep)] {
        // history is still empty if the sweep runs before start-up made it.
        if (auto history = sinks->history) {
            history->touch_files();
            history->prune(rt.clock.now() - app::kOldFileAgeSeconds);
        }
        if (sweep) sweep();
    };
    return sinks;
}

}  // namespace hk::deliver
