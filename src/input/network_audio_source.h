#pragma once

// A network audio source: receives on threads of its own and hands every
// received block to each subscriber through a bounded queue. A reader turns
// the blocks into frames of fixed length with a bounded wait.
//
// Typical reader (the detection loop, an alert recording):
//   auto sub = source->subscribe();
//   auto frame = source->read_from_subscription(*sub, chunk);  // never blocks long
//   ...
//   source->unsubscribe(sub);

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/clock.h"
#include "input/block_waiter.h"
#include "input/receive_pacer.h"
#include "input/subscription.h"
#include "input/udp_socket.h"

namespace hk::input {

inline constexpr std::array<std::string_view, 2> NETWORK_AUDIO_INPUT_DEVICES = {"UDP Audio Input",
                                                                                "RTP via UDP"};
inline constexpr std::string_view kUdpAudioInput = "UDP Audio Input";
inline constexpr std::string_view kRtpViaUdp = "RTP via UDP";
inline constexpr long long RTP_SAMPLE_RATE = 8000;

bool is_network_audio_input(std::string_view name);

// Bytes a subscriber queue may hold for a source of this rate and buffer duration.
std::size_t queue_byte_bound(long long sample_rate, double buffer_duration);

struct NetworkSourceStats {
    long long packets_received = 0;
    long long packets_dropped = 0;
    long long subscribers = 0;
    long long max_queue_size = 0;
    double last_packet_time = 0;
};

class NetworkAudioSource {
  public:
    // Without traffic for this long the source is not active.
    static constexpr double kSilenceThreshold = 1.0;
    // Queues at least this old are flushed after a silence.
    static constexpr double kFlushAge = 10.0;
    // A receive loop flushes at most this often.
    static constexpr double kFlushInterval = 5.0;
    // A subscriber queue holds udp_audio_buffer_duration of audio at the
    // source's rate, within these limits, and never less than a few of the
    // largest datagrams.
    static constexpr double kMinQueueSeconds = 2.0;
    static constexpr double kMaxQueueSeconds = 60.0;
    static constexpr std::size_t kMinQueueBytes = 64 * 1024;
    // Bad datagrams are logged one by one up to this many a minute; the rest
    // are counted and summed up in one line a minute, so a flood cannot fill
    // the disk.
    static constexpr int kBadDatagramLines = 5;
    static constexpr double kBadDatagramPeriod = 60.0;

    NetworkAudioSource(app::Clock& clock, BlockWaiter& waiter, long long sample_rate,
                       double buffer_duration);
    virtual ~NetworkAudioSource() = default;
    NetworkAudioSource(const NetworkAudioSource&) = delete;
    NetworkAudioSource& operator=(const NetworkAudioSource&) = delete;

    // Starts receiving; throws on failure (the source is then stopped).
    virtual void start() = 0;
    // Stops receiving; never throws. A stopped source is not started again.
    virtual void stop() = 0;
    // "raw" or "rtp".
    virtual std::string_view protocol() const = 0;

    bool running() const { return running_.load(); }
    // Running, and a counted datagram arrived less than 1.0 s ago.
    bool is_active() const;
    NetworkSourceStats get_stats() const;

    std::shared_ptr<Subscription> subscribe();
    // A queue that is not subscribed is ignored.
    void unsubscribe(const std::shared_ptr<Subscription>& subscription);

    // One frame of `chunk_size` samples (default: chunk_size()), waiting at
    // most max(3 × n / sample_rate, 0.1) s in all. Fewer samples than asked
    // are padded with zeros; when nothing arrived the result is a short
    // silence block of min(n / 4, 160) zeros while the source is active, or n
    // zeros when it is not. `timeout` is accepted and not used. Only the
    // subscription's one reader may call this.
    std::vector<int16_t> read_from_subscription(Subscription& subscription,
                                                std::optional<int> chunk_size = std::nullopt,
                                                std::optional<double> timeout = std::nullopt);

    // Waits at most `seconds` for a block to reach the subscription after the
    // call; true when one did. What was queued before does not count. The
    // reader of a source that is not active waits here instead of spinning
    // on frames of silence, and reads as soon as the stream (re)starts. Only
    // the subscription's one reader may call this.
    bool wait_for_audio(Subscription& subscription, double seconds);

    long long sample_rate() const { return sample_rate_; }
    double buffer_duration() const { return buffer_duration_; }
    int chunk_size() const { return chunk_size_; }
    std::size_t max_queue_size() const { return max_queue_size_; }
    // Bytes a subscriber queue may hold (Subscription::cost of its blocks).
    std::size_t max_queue_bytes() const { return max_queue_bytes_; }

    // A receive loop's timeout: after more than 1.0 s without datagrams,
    // empty the queues created 10 s ago or earlier, at most every 5 s per
    // loop; `last_flush` is that loop's own time of its last flush.
    void flush_after_silence(double& last_flush);
    // When flush_after_silence() next has work that no datagram brings: the
    // flush of this silence while a queue or carry buffer still holds audio,
    // or the summary of a minute's suppressed bad datagrams. None when
    // nothing falls due; an idle receive loop then sleeps until a datagram
    // or stop() wakes it.
    std::optional<double> idle_due(double last_flush) const;

    // Samples the neediest subscriber still lacks for its next frame; none
    // without subscribers.
    std::optional<long long> smallest_deficit() const;
    // The longest a receive loop leaves its socket unwatched: one frame of
    // the source's chunk size.
    double max_receive_pause() const;

  protected:
    // One turn of a receive loop: the pacer's pause, then every queued
    // datagram (at most kRoundDatagrams) to `handle`, or `on_timeout` once
    // the time `idle_due` gives has come without any (no time: wait for a
    // datagram however long). False when the loop is to end (stopped, or the
    // socket failed).
    static constexpr std::size_t kRoundDatagrams = 256;
    // The longest wait for a datagram while something is due, so that a step
    // of the wall clock delays it by no more than this.
    static constexpr double kMaxIdleWait = 1.0;
    bool receive_round(UdpSocket& socket, const StopSignal& stop, ReceivePacer& pacer,
                       std::vector<uint8_t>& buffer,
                       const std::function<std::optional<double>()>& idle_due,
                       const std::function<void(const uint8_t*, std::size_t)>& handle,
                       const std::function<void()>& on_timeout);

    // Hands a decoded block to every subscriber without waiting.
    void broadcast_audio(std::vector<int16_t> samples);
    // Empties the queues (and carry buffers) created 10 s ago or earlier.
    void clear_all_subscriber_queues();
    void count_received();
    void count_dropped() { ++packets_dropped_; }
    // Logs a bad datagram's error line within the per-minute allowance.
    void report_bad_datagram(const std::string& line);
    // Logs the summary of suppressed lines once their minute is over; receive
    // loops call it when idle.
    void report_suppressed_datagrams();

    app::Clock& clock_;
    std::atomic<bool> running_{false};

  private:
    BlockWaiter& waiter_;
    const long long sample_rate_;
    const double buffer_duration_;
    const int chunk_size_;
    const std::size_t max_queue_size_;
    const std::size_t max_queue_bytes_;

    mutable std::mutex subscribers_lock_;  // guards subscribers_
    std::vector<std::shared_ptr<Subscription>> subscribers_;

    mutable std::mutex bad_lines_mutex_;  // guards the three below
    double bad_window_start_ = 0;
    int bad_lines_logged_ = 0;
    long long bad_lines_suppressed_ = 0;
    // Ends the current minute, logging its summary; the lock is held.
    void close_bad_window_locked(double now);

    std::atomic<long long> packets_received_{0};
    std::atomic<long long> samples_received_{0};  // handed to subscribers
    std::atomic<long long> packets_dropped_{0};
    std::atomic<double> last_packet_time_{0};
};

// For "RTP via UDP" an RTP source on the console and radio ports at 8000 Hz
// whatever rate is given; for any other name a raw UDP source. Not started.
std::shared_ptr<NetworkAudioSource> create_network_audio_source(
    app::Clock& clock, const std::string& device_name, long long port = 4001,
    const std::string& bind_address = "0.0.0.0", long long sample_rate = 8000,
    double buffer_duration = 2.0, long long console_port = 0, long long radio_port = 0,
    const std::optional<std::string>& multicast_group = std::nullopt,
    BlockWaiter& waiter = real_block_waiter());

}  // namespace hk::input
