#pragma once

// RTP with G.711 μ-law (payload type 0) at 8000 Hz on up to two ports: the
// console port takes precedence over the radio port while it receives.
// Optionally joined to an IP multicast group.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/network_audio_source.h"
#include "input/udp_socket.h"

namespace hk::input {

class RTPAudioSource : public NetworkAudioSource {
public:
    static constexpr std::size_t kMaxDatagram = 8192;
    // A port that received nothing for this long no longer holds precedence.
    static constexpr double kPortIdleSeconds = 0.5;

    struct PortConfig {
        long long port;
        int priority;  // lower takes precedence: console 0, radio 1
    };

    RTPAudioSource(app::Clock& clock, BlockWaiter& waiter, long long console_port, long long radio_port,
                   std::string bind_address, const std::optional<std::string>& multicast_group,
                   double buffer_duration);
    ~RTPAudioSource() override;

    void start() override;
    void stop() override;
    std::string_view protocol() const override { return "rtp"; }

    std::vector<PortConfig> configured_ports() const;

    // One datagram received on `port` (at most kMaxDatagram bytes). Called by
    // the port's receive thread; public for tests and fuzzing.
    void handle_datagram(long long port, const uint8_t* data, std::size_t size);
    // The port's receive loop found no datagram for a while.
    void on_port_timeout(long long port, double& last_flush);
    // When on_port_timeout() next has work: the end of the port's precedence
    // while it is active, or the source's idle_due().
    std::optional<double> port_idle_due(long long port, double last_flush) const;
    bool port_active(long long port) const;

    long long console_port() const { return console_port_; }
    long long radio_port() const { return radio_port_; }
    const std::string& bind_address() const { return bind_address_; }
    const std::optional<std::string>& multicast_group() const { return multicast_group_; }

private:
    struct PortState {
        long long port = 0;
        int priority = 0;
        UdpSocket socket;
        std::atomic<bool> active{false};
        std::atomic<double> last_packet_time{0};
        std::thread thread;
    };

    PortState* find(long long port) const;
    bool should_process_packet(const PortState& state) const;
    // True when the datagram gave audio.
    bool process_rtp_packet(const PortState& state, const uint8_t* data, std::size_t size);
    void receive_loop(PortState& state);

    const long long console_port_;
    const long long radio_port_;
    const std::string bind_address_;
    const std::optional<std::string> multicast_group_;

    std::mutex lifecycle_mutex_;  // serialises start and stop
    StopSignal stop_signal_;
    // Fixed at construction; sockets and threads live between start and stop.
    std::vector<std::unique_ptr<PortState>> ports_;
};

}  // namespace hk::input
