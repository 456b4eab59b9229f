/*
 * Holds the process's one network audio source in an atomic shared_ptr and replaces it whole. The
 * settings decide the device and rate, and create_from_settings builds a stopped source from them.
 * The start and stop methods take control_mutex_, so one thread at a time swaps, starts or stops
 * the source, while readers call source() without the mutex and keep the pointer they got.
 * Failures at start-up and in the detection loop switch udp_audio_enabled off, and the web actions
 * report a result instead of throwing.
 */
#include "input/network_input.h"

#include "app/log.h"

namespace hk::input {

NetworkInput::NetworkInput(app::Runtime& rt, BlockWaiter& waiter) : rt_(rt), waiter_(waiter) {}

NetworkInput::~NetworkInput() {
    if (auto s = source()) s->stop();
}

std::string NetworkInput::network_device_name() const {
    const auto& name = rt_.settings.get()->input_device_name;
    // A missing name, or one that is not a network input, falls back to "UDP Audio Input".
    return name && is_network_audio_input(*name) ? *name : std::string(kUdpAudioInput);
}

std::shared_ptr<NetworkAudioSource> NetworkInput::create_from_settings() const {
    auto s = rt_.settings.get();
    std::optional<std::string> group;
    // An empty group setting means no multicast.
    if (!s->rtp_multicast_group.empty()) group = s->rtp_multicast_group;
    return create_network_audio_source(rt_.clock, network_device_name(), s->udp_audio_port,
                                       s->udp_audio_bind_address, s->audio_sample_rate,
                                       s->udp_audio_buffer_duration, s->rtp_console_port, s->rtp_radio_port, group,
                                       waiter_);
}

// Takes no lock of its own; start_source calls it while holding control_mutex_.
void NetworkInput::prepare_network_source() {
    try {
        std::string net_device = network_device_name();
        // The settings are settled before the source is built, because create_from_settings reads
        // them back. RTP always runs at 8000 Hz.
        rt_.settings.update([&](app::Settings& x) {
            x.input_device_name = net_device;
            if (net_device == kRtpViaUdp) x.audio_sample_rate = RTP_SAMPLE_RATE;
        });
        set_source(create_from_settings());
        LOG_INFO("Network audio source configured: device={}", net_device);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize network audio source: {}", e.what());
        rt_.settings.update([](app::Settings& x) { x.udp_audio_enabled = 0; });
        set_source(nullptr);
    }
}

void NetworkInput::start_for_detection_loop() {
    std::scoped_lock lock(control_mutex_);
    auto s = source();
    if (!rt_.settings.get()->udp_audio_enabled || !s) return;
    try {
        s->start();
        LOG_INFO("UDP Audio Source started successfully");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to start UDP Audio Source: {}", e.what());
        // Only the in-memory settings change here; unlike start_from_web, nothing is written to
        // the config.
        rt_.settings.update([](app::Settings& x) { x.udp_audio_enabled = 0; });
    }
}

void NetworkInput::start_source() {
    std::scoped_lock lock(control_mutex_);
    if (!source()) {
        prepare_network_source();
        // prepare_network_source catches its own failures and leaves the source null, so that case
        // is turned into an exception here.
        if (!source()) throw std::runtime_error("no network audio source could be created");
    }
    source()->start();
}

void NetworkInput::stop_at_shutdown() {
    std::scoped_lock lock(control_mutex_);
    if (auto s = source()) {
        try {
            s->stop();
            LOG_INFO("UDP Audio Source stopped");
        } catch (...) {
        }
    }
}

void NetworkInput::stop_quietly() {
    std::scoped_lock lock(control_mutex_);
    stop_current_locked();
}

// The caller must hold control_mutex_. The stopped source stays current until it is replaced.
void NetworkInput::stop_current_locked() {
    if (auto s = source()) {
        try {
            s->stop();
        } catch (...) {
        }
    }
}

ActionResult NetworkInput::start_from_web() {
    // Two starts at once would each make a source; the one replaced first
    // would keep its thread and port with nobody left to stop it.
    std::scoped_lock lock(control_mutex_);
    try {
        std::string device = network_device_name();
        rt_.settings.update([&](app::Settings& x) {
            x.udp_audio_enabled = 1;
            x.input_device_name = device;
            if (device == kRtpViaUdp) x.audio_sample_rate = RTP_SAMPLE_RATE;
        });
        // The old source is stopped before the new one is built and started, so that its ports are
        // free.
        stop_current_locked();
        auto fresh = create_from_settings();
        // Stored before start: if start throws, the failed new source is the current one and the
        // old one stays stopped.
        set_source(fresh);
        fresh->start();
        // The config is written only after a successful start.
        rt_.settings.write_config();
        auto s = rt_.settings.get();
        std::string message =
            device == kRtpViaUdp
                ? fmt::format("RTP audio started (console={}, radio={})", s->rtp_console_port, s->rtp_radio_port)
                : fmt::format("UDP audio source started on port {}", s->udp_audio_port);
        LOG_INFO("{}", message);
        return {"success", message};
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to start UDP audio source: {}", e.what());
        return {"error", fmt::format("Failed to start UDP audio source: {}", e.what())};
    }
}

ActionResult NetworkInput::stop_from_web() {
    std::scoped_lock lock(control_mutex_);
    auto s = source();
    if (!s) return {"info", "UDP audio source not running"};
    // A stopped source stays in place; a later start_from_web replaces it rather than restarting
    // it.
    if (!s->running()) return {"info", "UDP audio source already stopped"};
    s->stop();
    LOG_INFO("UDP Audio Source stopped via API");
    return {"success", "UDP audio source stopped"};
}

}  // namespace hk::input
