#pragma once

// Raw 16-bit little-endian mono PCM in UDP datagrams, any number of samples
// per datagram, no header.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "input/network_audio_source.h"
#include "input/udp_socket.h"

namespace hk::input {

class UDPAudioSource : public NetworkAudioSource {
  public:
    static constexpr std::size_t kMaxDatagram = 8192;

    UDPAudioSource(app::Clock& clock, BlockWaiter& waiter, long long port, std::string bind_address,
                   long long sample_rate, double buffer_duration);
    ~UDPAudioSource() override;

    void start() override;
    void stop() override;
    std::string_view protocol() const override { return "raw"; }

    // One received datagram (at most kMaxDatagram bytes): processed and
    // counted. Called by the receive thread; public for tests and fuzzing.
    void handle_datagram(const uint8_t* data, std::size_t size);

    long long port() const { return port_; }
    const std::string& bind_address() const { return bind_address_; }

  private:
    void receive_loop();
    void process_audio_packet(const uint8_t* data, std::size_t size);

    const long long port_;
    const std::string bind_address_;

    std::mutex lifecycle_mutex_;  // serialises start and stop
    UdpSocket socket_;
    StopSignal stop_signal_;
    std::thread receive_thread_;

    // Receive thread only.
    bool processed_any_ = false;
    double last_processed_ = 0;
    // The receive loop's own pause before this datagram, not part of a gap.
    double gap_allowance_ = 0;
};

}  // namespace hk::input
