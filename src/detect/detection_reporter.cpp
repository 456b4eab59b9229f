/*
 * Stamps each detection with the current time and the newest frame's end, logs it, tells the
 * observer, then runs the alert handler on a detached thread or through run_detached.
 */
#include "detect/detection_reporter.h"

#include <thread>

#include "app/log.h"

namespace hk::detect {

void DetectionReporter::tone_detected(std::string_view message, app::ToneRecord record) const {
    if (now) record.detected_time = now();
    if (last_frame_time) {
        double t = last_frame_time();
        // last_frame_time is 0 before the first frame; then the record keeps its own
        // tone_end_time.
        if (t > 0) record.tone_end_time = t;
    }
    LOG_INFO("{}", message);
    if (observer) observer(message);
    if (!handle_tone_detection) return;
    // The lambda owns the handler and the record, so the thread does not depend on this reporter.
    start_detached("handle_tone_detection",
                   [handle = handle_tone_detection, record = std::move(record)]() mutable {
                       handle(std::move(record));
                   });
}

void DetectionReporter::start_detached(std::string_view name, Work work) const {
    // A thread that cannot start throws std::system_error; it is logged and the work dropped.
    try {
        if (run_detached) {
            run_detached(std::move(work));
        } else {
            std::thread(std::move(work)).detach();
        }
    } catch (const std::exception& e) {
        LOG_EXCEPTION(fmt::format("Could not start {}", name), e);
    }
}

}  // namespace hk::detect
