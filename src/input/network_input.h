#pragma once

// The process-wide network audio source (`udp_audio_source`): its start-up
// preparation, its start and stop by the detection loop, and the start/stop
// actions of the web interface. The source object is replaced whole; readers
// take the current one once per use.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/runtime.h"
#include "input/block_waiter.h"
#include "input/network_audio_source.h"

namespace hk::input {

struct ActionResult {
    std::string status;  // "success", "info" or "error"
    std::string message;
};

class NetworkInput {
public:
    explicit NetworkInput(app::Runtime& rt, BlockWaiter& waiter = real_block_waiter());
    ~NetworkInput();
    NetworkInput(const NetworkInput&) = delete;
    NetworkInput& operator=(const NetworkInput&) = delete;

    std::shared_ptr<NetworkAudioSource> source() const { return source_.load(); }
    void set_source(std::shared_ptr<NetworkAudioSource> source) { source_.store(std::move(source)); }

    // The network input name in force: `input_device_name` when it is one,
    // otherwise "UDP Audio Input".
    std::string network_device_name() const;

    // A new, stopped source from the current settings.
    std::shared_ptr<NetworkAudioSource> create_from_settings() const;

    // Start-up (network input on): settle the device name and the sample rate
    // and create the source, not started. A failure turns network input off.
    void prepare_network_source();

    // The detection loop's start: start the source when network input is on
    // and there is one; a failure turns network input off for this run.
    void start_for_detection_loop();
    // Starts the current source, first creating it from the settings when
    // there is none (a start-up fall-back turned network input on after the
    // preparation step). Throws when it cannot be created or started.
    void start_source();
    // Shutdown, after the frame source gave up its subscription.
    void stop_at_shutdown();
    // Stops the current source if there is one; failures are ignored.
    void stop_quietly();

    // The control route's actions "start" and "stop".
    ActionResult start_from_web();
    ActionResult stop_from_web();

private:
    void stop_current_locked();

    app::Runtime& rt_;
    BlockWaiter& waiter_;
    // Serialises starting and stopping the source, so that one source at a
    // time holds the ports.
    std::mutex control_mutex_;
    std::atomic<std::shared_ptr<NetworkAudioSource>> source_;
};

}  // namespace hk::input
