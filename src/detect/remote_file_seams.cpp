/*
 * Fills the alert services and the loop's hooks with lambdas that forward to the uploader and the
 * redundancy object, holding both by reference. Each upload call builds an UploadReport: its
 * starting callback publishes one pending "upload" event per pager group and keeps copies in a
 * shared list, and its done callback republishes each copy as sent or failed from the outcome's
 * stored count. The shared_ptr keeps that list alive for both callbacks for as long as the
 * uploader holds the report.
 */
#include "detect/remote_file_seams.h"

#include <memory>

#include "detect/alert_events.h"

namespace hk::detect {

void connect_uploads(app::Runtime& runtime, AlertServices& services, deliver::Uploader& uploader) {
    services.upload_files = [&runtime, &uploader](const std::vector<PagerGroup>& groups,
                                                  const std::vector<std::string>& mp3_paths) {
        // Filled before the upload is queued, read once it has ended.
        auto pending = std::make_shared<std::vector<app::Event>>();
        deliver::UploadReport report;
        // The groups are captured by copy, so the callback does not depend on the caller's vector
        // once upload_files has returned.
        report.starting = [&runtime, groups, pending](const std::string& protocol,
                                                      const std::string& server) {
            for (const auto& group : groups) {
                // Protocol and server come from the uploader when it starts; each event is
                // published as pending at once and kept for the final state.
                auto e = delivery_event(runtime, group, "upload", protocol, "pending");
                e.target = server;
                runtime.events.publish(e);
                pending->push_back(std::move(e));
            }
        };
        report.done = [&runtime, pending](const deliver::UploadOutcome& outcome) {
            // Files go in group order and the first failure ends the upload.
            for (std::size_t i = 0; i < pending->size(); ++i) {
                // A copy of the pending record gets the new time and state, so only the published
                // event changes.
                app::Event e = (*pending)[i];
                e.time = runtime.clock.now();
                // With 4 pages and stored 2, pages 0 and 1 are sent, page 2 fails with the
                // outcome's error and page 3 fails as not sent after an earlier failure.
                if (i < outcome.stored) {
                    e.state = "sent";
                } else {
                    e.state = "failed";
                    e.reason =
                        i == outcome.stored ? outcome.error : "not sent after an earlier failure";
                }
                runtime.events.publish(e);
            }
        };
        // If starting never runs, the list stays empty and done publishes nothing.
        uploader.upload_files(mp3_paths, std::move(report));
    };
}

void connect_redundancy(AlertServices& services, DetectionHooks& hooks,
                        deliver::Redundancy& redundancy) {
    services.redundancy = [&redundancy] {
        auto c = redundancy.config();
        RedundancySettings s;
        s.redundant = c.redundant;
        // The delay counts only for a redundant instance; otherwise it is reported as 0.
        s.redundant_delay = c.redundant ? static_cast<double>(c.redundant_delay) : 0.0;
        s.tone_tracking_file = c.tone_tracking_file;
        return s;
    };
    services.update_tracking_file =
        [&redundancy](const std::string& file, const std::string& description, double alert_time) {
            redundancy.update_tracking_file(file, description, alert_time);
        };
    services.delayed_redundancy_check = [&redundancy](const PagerGroup& first,
                                                      std::shared_ptr<Alert> alert) {
        // The first group's description and time stand for the whole alert in the check, which
        // also gets the alert's abort flag.
        redundancy.delayed_check(first.description, first.alert_time,
                                 alert->redundant_abort_requested);
    };
    // The loop's heartbeat hooks forward to the same redundancy object as the alert services.
    hooks.redundancy_period = [&redundancy] { return redundancy.check_period(); };
    hooks.redundant_HKW_check = [&redundancy] { redundancy.redundant_HKW_check(); };
}

}  // namespace hk::detect
