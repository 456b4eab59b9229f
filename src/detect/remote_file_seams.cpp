#include "detect/remote_file_seams.h"

namespace hk::detect {

void connect_uploads(AlertServices& services, deliver::Uploader& uploader) {
    services.upload_files = [&uploader](const std::vector<std::string>& mp3_paths) {
        uploader.upload_files(mp3_paths);
    };
}

void connect_redundancy(AlertServices& services, DetectionHooks& hooks,
                        deliver::Redundancy& redundancy) {
    services.redundancy = [&redundancy] {
        auto c = redundancy.config();
        RedundancySettings s;
        s.redundant = c.redundant;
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
        redundancy.delayed_check(first.description, first.alert_time,
                                 alert->redundant_abort_requested);
    };
    hooks.redundancy_period = [&redundancy] { return redundancy.check_period(); };
    hooks.redundant_HKW_check = [&redundancy] { redundancy.redundant_HKW_check(); };
}

}  // namespace hk::detect
