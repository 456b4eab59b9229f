/*
 * Receives raw little-endian 16-bit PCM over one bound UDP socket and broadcasts it through
 * NetworkAudioSource. start() binds the socket and starts the receive thread. stop() raises the
 * stop signal and joins that thread, and only then closes the socket. The loop runs receive_round
 * with callbacks for datagrams, the silence-flush due time and timeouts. Each datagram is decoded
 * and checked for a gap before it is broadcast, or else counted as dropped.
 */
#include "input/udp_audio_source.h"

#include <pthread.h>

#include <cerrno>
#include <stdexcept>

#include "app/log.h"

namespace hk::input {

namespace {

// Wakes the receive loop often enough for the silence checks; data and stop
// wake it at once.
// A longer pause between datagrams is worth a debug line.
constexpr double kGapSeconds = 0.050;

}  // namespace

UDPAudioSource::UDPAudioSource(app::Clock& clock, BlockWaiter& waiter, long long port,
                               std::string bind_address, long long sample_rate,
                               double buffer_duration)
    : NetworkAudioSource(clock, waiter, sample_rate, buffer_duration),
      port_(port),
      bind_address_(std::move(bind_address)) {}

UDPAudioSource::~UDPAudioSource() {
    if (running_ || receive_thread_.joinable()) stop();
}

void UDPAudioSource::start() {
    std::unique_lock lock(lifecycle_mutex_);
    if (running_) {
        LOG_WARNING("UDP Audio Source already running");
        return;
    }
    try {
        socket_ = UdpSocket::bound(bind_address_, port_);
        // Empties a count left in the eventfd by an earlier stop; otherwise the new thread's first
        // wait would report Stopped at once.
        stop_signal_.reset();
        running_ = true;
        receive_thread_ = std::thread([this] { receive_loop(); });
        LOG_INFO("UDP Audio Source started on {}:{}", bind_address_, port_);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to start UDP Audio Source: {}", e.what());
        // Released first because stop() takes the same mutex; it then closes whatever was opened
        // before the exception is rethrown.
        lock.unlock();
        stop();
        throw;
    }
}

void UDPAudioSource::stop() {
    std::scoped_lock lock(lifecycle_mutex_);
    running_ = false;
    stop_signal_.raise();
    // The thread leaves at once on the stop signal; the socket is closed
    // after it, so that no read ever runs on a closed descriptor.
    if (receive_thread_.joinable() && receive_thread_.get_id() != std::this_thread::get_id()) {
        receive_thread_.join();
    }
    socket_.close();
    LOG_INFO("UDP Audio Source stopped");
}

void UDPAudioSource::receive_loop() {
    pthread_setname_np(pthread_self(), "HKW-UDP-RX");
    LOG_INFO("UDP Audio Source receive loop started");
    double last_flush = 0;
    std::vector<uint8_t> buffer(kMaxDatagram);
    ReceivePacer pacer(sample_rate(), max_receive_pause());
    const auto handle = [this, &pacer](const uint8_t* data, std::size_t size) {
        // The pacer's own sleep before this datagram goes into gap_allowance_ so the gap check
        // ignores it. It is zeroed afterwards so it applies only to this datagram.
        gap_allowance_ = pacer.slept();
        handle_datagram(data, size);
        gap_allowance_ = 0;
    };
    const auto due = [this, &last_flush] { return idle_due(last_flush); };
    const auto on_timeout = [this, &last_flush] { flush_after_silence(last_flush); };
    while (running_) {
        try {
            // A false result ends the loop; an exception is logged, and the loop retries after a 1
            // ms sleep instead of spinning.
            if (!receive_round(socket_, stop_signal_, pacer, buffer, due, handle, on_timeout))
                break;
        } catch (const std::exception& e) {
            LOG_ERROR("Error in UDP receive loop: {}", e.what());
            clock_.sleep(0.001);
        }
    }
    LOG_INFO("UDP Audio Source receive loop ended");
}

void UDPAudioSource::handle_datagram(const uint8_t* data, std::size_t size) {
    process_audio_packet(data, size);
    count_received();
}

void UDPAudioSource::process_audio_packet(const uint8_t* data, std::size_t size) {
    try {
        if (size % 2 != 0) {
            throw std::length_error(
                fmt::format("odd payload of {} bytes is not 16-bit audio", size));
        }
        std::vector<int16_t> samples(size / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Low byte first: bytes 0x34 then 0x12 give 0x1234.
            samples[i] = static_cast<int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        }
        double now = clock_.now();
        // Example: with an allowance of 0.02, a 60 ms gap stays under the 70 ms threshold and is
        // not logged, while an 80 ms gap is.
        if (processed_any_ && now - last_processed_ > kGapSeconds + gap_allowance_) {
            LOG_DEBUG("UDP packet gap detected: {:.1f}ms between packets",
                      (now - last_processed_) * 1000.0);
        }
        processed_any_ = true;
        last_processed_ = now;
        broadcast_audio(std::move(samples));
    } catch (const std::exception& e) {
        // Bad data is reported and counted as a drop without leaving the receive loop.
        report_bad_datagram(fmt::format("Error processing audio packet: {}", e.what()));
        count_dropped();
    }
}

}  // namespace hk::input
