#pragma once

// Where every detector announces what it found (a configured tone set, an
// unknown tone, a five-tone code): the log line, an optional observer, and the
// alert handling started with a copy of the record on a new detached thread.

#include <functional>
#include <string>
#include <string_view>

#include "app/tone_record.h"

namespace hk::detect {

class DetectionReporter {
public:
    using Work = std::function<void()>;

    // Wired before the loop starts; read-only afterwards.
    // Alert::handle_tone_detection; unset: the detection is only logged.
    std::function<void(app::ToneRecord)> handle_tone_detection;
    // Starts work on a new detached thread; harkwell-scan and tests run it in place.
    std::function<void(Work)> run_detached;
    // Told of every detection after its log line (harkwell-scan prints it).
    std::function<void(std::string_view message)> observer;
    // Wall-clock time now, and when the newest frame was read; stamped on the record.
    std::function<double()> now;
    std::function<double()> last_frame_time;

    // Logs `message` at INFO, tells the observer and starts the handling of `record`.
    void tone_detected(std::string_view message, app::ToneRecord record) const;

    // Runs `work` on a new detached thread (or as run_detached says); a thread
    // that cannot be started is logged and the work dropped.
    void start_detached(std::string_view name, Work work) const;
};

}  // namespace hk::detect
