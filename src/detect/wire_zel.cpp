/*
 * Builds the Zel client, tone-set sync and pager-group handlers over one transport, and hands
 * their entry points to the tone refresh and the alert seams. The constructor hooks updatetones at
 * once; connect() has to be called separately to fill the alert services. Every lambda holds raw
 * pointers into the wiring and a reference to the runtime, so the wiring must outlive each seam it
 * fills. An audio alert publishes a pending event, then a sent or failed event from its task-pool
 * worker.
 */
#include "detect/wire_zel.h"

#include "app/log.h"
#include "app/tones.h"
#include "deliver/zel_client.h"
#include "deliver/zel_pager_groups.h"
#include "deliver/zel_tone_sync.h"
#include "detect/alert_events.h"
#include "detect/template_tags.h"

namespace hk::detect {

// Members initialise in declaration order, so transport is moved in before client dereferences it.
// this->transport is needed because the parameter of the same name has already been moved from.
ZelWiring::ZelWiring(app::Runtime& runtime, app::Tones& tones,
                     std::unique_ptr<deliver::ZelTransport> transport)
    : runtime(runtime),
      transport(std::move(transport)),
      client(std::make_unique<deliver::ZelClient>(runtime, *this->transport)),
      sync(std::make_unique<deliver::ZelToneSync>(runtime, *client, tones)),
      pager_groups(std::make_unique<deliver::ZelPagerGroups>(runtime, *client)) {
    // The tone refresh reaches the sync object through a raw pointer, so refreshes work only while
    // this wiring lives.
    tones.zel_updatetones = [s = sync.get()] { s->zel_updatetones(); };
}

ZelWiring::~ZelWiring() = default;

void ZelWiring::connect(AlertServices& services) {
    // The API key is read from settings at each call, not when connect() runs, so a changed key
    // applies to the next pre-alert.
    services.zel_prealert = [&rt = runtime, c = client.get()](const std::string& zel_tone_id,
                                                              const std::string& body,
                                                              double alert_time) {
        return c->Zel_prealert(zel_tone_id, body, alert_time, rt.settings.get()->zel_api_key);
    };
    // Audio alerts go through the free function below with this wiring's runtime and client.
    services.send_zel_audio_alert = [&rt = runtime, c = client.get()](const PagerGroup& group,
                                                                      const std::string& mp3_path) {
        send_zel_audio_alert_for_pager_group(rt, *c, group, mp3_path);
    };
    // The record is taken by value and passed straight to the unknown-tone worker.
    services.unknown_tone_pager_group = [g = pager_groups.get()](app::ToneRecord record) {
        g->zel_unknown_tone_worker(record);
    };
}

void send_zel_audio_alert_for_pager_group(app::Runtime& runtime, deliver::ZelClient& client,
                                          const PagerGroup& group, const std::string& mp3_path) {
    try {
        const std::string& description = group.description;
        // Groups whose description starts with UNKNOWN_ get no audio alert and no events.
        if (description.starts_with("UNKNOWN_")) {
            LOG_INFO("Skipping Zel audio alert for unknown tone: {}", description);
            return;
        }
        const std::string api_key = runtime.settings.get()->zel_api_key;
        auto record = runtime.tone_table.get(description);
        // Without an API key, a tone record under this description, or a Zel tone id, the call
        // returns without logging or publishing an event.
        if (api_key.empty() || !record || record->zelToneId.empty()) return;

        // The tone's email body is the message when set; otherwise a group described as Station 5
        // gives "Station 5 " followed by the formatted alert time.
        std::string message = !record->emailBody.empty()
                                  ? record->emailBody
                                  : description + " " + format_alert_time(group.alert_time);
        const std::string prealert_id = group.zel_prealert_id();
        // A prealert id of "0" means none is known yet; the alert is sent either way and the id is
        // passed on as it is.
        if (prealert_id != "0") {
            LOG_INFO("Sending Zel audio alert with prealert_id={} for {}", prealert_id,
                     description);
        } else {
            LOG_INFO(
                "Sending Zel audio alert without prealert_id (prealert may still be in progress) "
                "for {}",
                description);
        }
        // The pending event is published before queuing and copied into the worker, which
        // republishes it with its final state, so both events share every other field.
        app::Event pending = delivery_event(runtime, group, "zel_audio", "audio alert", "pending");
        runtime.events.publish(pending);
        // Values are captured by copy because the task runs after this function returns; runtime
        // and client are captured by reference and must outlive the queued task.
        auto queued = runtime.task_pool.run_async(
            "Zel_audioalert",
            [&runtime, &client, tone_id = record->zelToneId, message, alert_time = group.alert_time,
             mp3_path, api_key, prealert_id, pending] {
                app::Event done = pending;
                try {
                    done.state = client.Zel_audioalert(tone_id, message, alert_time, mp3_path,
                                                       api_key, prealert_id)
                                     ? "sent"
                                     : "failed";
                    // A false return from the client becomes failed with a fixed reason; an
                    // exception's message becomes the reason instead.
                    if (done.state == "failed") done.reason = "not accepted after every attempt";
                } catch (const std::exception& e) {
                    done.state = "failed";
                    done.reason = e.what();
                }
                // The done event is restamped with the completion time.
                done.time = runtime.clock.now();
                runtime.events.publish(done);
            });
        // When the pool refuses the task, a failed event follows the pending one, and the throw
        // below is caught by the outer handler and only logged.
        if (!queued) {
            pending.state = "failed";
            pending.reason = "could not be queued";
            runtime.events.publish(pending);
            throw std::runtime_error("the task pool did not take the audio alert");
        }
        LOG_INFO("Zel audio alert queued for {} (completion will be logged by worker)",
                 description);
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Zel audio alert error while sending", e);
    }
}

// The default transport is the libcurl-based one.
std::unique_ptr<ZelWiring> wire_zel(app::Runtime& runtime, app::Tones& tones) {
    return wire_zel(runtime, tones, std::make_unique<deliver::CurlZelTransport>());
}

std::unique_ptr<ZelWiring> wire_zel(app::Runtime& runtime, app::Tones& tones,
                                    std::unique_ptr<deliver::ZelTransport> transport) {
    return std::make_unique<ZelWiring>(runtime, tones, std::move(transport));
}

}  // namespace hk::detect
