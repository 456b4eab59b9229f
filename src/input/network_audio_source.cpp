/*
 * Base of the network audio sources. A receive loop calls receive_round, which first sleeps for
 * the pacer, then waits on the socket up to the time idle_due gives, then passes each datagram to
 * the caller's handler. Decoded samples reach subscribers through broadcast_audio, which offers
 * one shared block to each subscription's bounded queue under subscribers_lock_. Each reader pulls
 * fixed-length frames on its own thread with read_from_subscription, gathering blocks in the
 * subscription's carry buffer until the frame is full or a deadline passes. Counters and the last
 * arrival time are atomics, so stats and activity are read without a lock, while bad-datagram
 * logging has a mutex of its own.
 */
#include "input/network_audio_source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "app/log.h"
#include "app/startup.h"
#include "input/rtp_audio_source.h"
#include "input/udp_audio_source.h"

namespace hk::input {

bool is_network_audio_input(std::string_view name) {
    return std::find(NETWORK_AUDIO_INPUT_DEVICES.begin(), NETWORK_AUDIO_INPUT_DEVICES.end(),
                     name) != NETWORK_AUDIO_INPUT_DEVICES.end();
}

// Example: 8000 Hz with 2.0 s gives 2 × 8000 × 2 = 32000 bytes, which is raised to the 65536-byte
// floor, and 48000 Hz with 10 s gives 960000. A rate of 0 or below counts as 1 Hz.
std::size_t queue_byte_bound(long long sample_rate, double buffer_duration) {
    // NaN and infinity both fall back to the 2 s minimum. NaN would otherwise pass through
    // std::clamp unchanged and reach the size_t cast.
    double seconds =
        std::isfinite(buffer_duration) ? buffer_duration : NetworkAudioSource::kMinQueueSeconds;
    seconds = std::clamp(seconds, NetworkAudioSource::kMinQueueSeconds,
                         NetworkAudioSource::kMaxQueueSeconds);
    double bytes =
        seconds * static_cast<double>(std::max<long long>(sample_rate, 1)) * sizeof(int16_t);
    return std::max(static_cast<std::size_t>(bytes), NetworkAudioSource::kMinQueueBytes);
}

// Every member is initialised before the rate check, so for a rate the constructor then rejects,
// the bounds fall back to at least 1 and kMinQueueBytes. max_queue_size_ is 2 × sample_rate, e.g.
// 16000 at 8000 Hz.
NetworkAudioSource::NetworkAudioSource(app::Clock& clock, BlockWaiter& waiter,
                                       long long sample_rate, double buffer_duration)
    : clock_(clock),
      waiter_(waiter),
      sample_rate_(sample_rate),
      buffer_duration_(buffer_duration),
      chunk_size_(app::get_optimal_chunk_size(sample_rate)),
      max_queue_size_(static_cast<std::size_t>(std::max<long long>(sample_rate * 2, 1))),
      max_queue_bytes_(queue_byte_bound(sample_rate, buffer_duration)) {
    // The read's wait is measured in samples of this rate.
    if (sample_rate <= 0)
        throw std::invalid_argument(fmt::format("invalid sample rate {}", sample_rate));
}

bool NetworkAudioSource::is_active() const {
    if (!running_) return false;
    double last = last_packet_time_.load();
    // last_packet_time_ stays 0 until count_received first runs, so a source that never got a
    // datagram is inactive. Example: with the last datagram at 100.0, the source is active at
    // 100.8 and not at 101.0, because the comparison is strict.
    return last > 0 && clock_.now() - last < kSilenceThreshold;
}

NetworkSourceStats NetworkAudioSource::get_stats() const {
    NetworkSourceStats s;
    s.packets_received = packets_received_.load();
    s.packets_dropped = packets_dropped_.load();
    {
        std::scoped_lock lock(subscribers_lock_);
        s.subscribers = static_cast<long long>(subscribers_.size());
    }
    s.max_queue_size = static_cast<long long>(max_queue_size_);
    s.last_packet_time = last_packet_time_.load();
    return s;
}

std::shared_ptr<Subscription> NetworkAudioSource::subscribe() {
    double now = clock_.now();
    auto sub = std::make_shared<Subscription>(max_queue_size_, max_queue_bytes_, now,
                                              static_cast<std::size_t>(chunk_size_));
    std::size_t n;
    {
        std::scoped_lock lock(subscribers_lock_);
        subscribers_.push_back(sub);
        n = subscribers_.size();
    }
    LOG_DEBUG("New audio subscriber added at {}, total subscribers: {}", now, n);
    return sub;
}

void NetworkAudioSource::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
    std::size_t n;
    {
        std::scoped_lock lock(subscribers_lock_);
        // The match is by pointer identity. A subscription already removed, including one dropped
        // by broadcast_audio after its offer threw, returns without logging.
        auto it = std::find(subscribers_.begin(), subscribers_.end(), subscription);
        if (it == subscribers_.end()) return;
        subscribers_.erase(it);
        n = subscribers_.size();
    }
    LOG_DEBUG("Audio subscriber removed, total subscribers: {}", n);
}

void NetworkAudioSource::broadcast_audio(std::vector<int16_t> samples) {
    if (samples.empty()) return;
    // Counts only samples that reach broadcasting. receive_round takes this counter's growth over
    // a round to tell the pacer how much audio that round delivered.
    samples_received_.fetch_add(static_cast<long long>(samples.size()), std::memory_order_relaxed);
    // One immutable block is shared by every queue, so no subscriber copies it and none can alter
    // what the others read.
    auto block = std::make_shared<const std::vector<int16_t>>(std::move(samples));
    std::scoped_lock lock(subscribers_lock_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        try {
            if (!(*it)->offer(block)) LOG_DEBUG("Dropped audio for slow subscriber");
            ++it;
        } catch (const std::exception&) {
            // A subscription whose offer throws is dropped from the list. erase returns the next
            // element, so the iterator is not advanced here.
            it = subscribers_.erase(it);
        }
    }
}

void NetworkAudioSource::clear_all_subscriber_queues() {
    double now = clock_.now();
    std::scoped_lock lock(subscribers_lock_);
    for (auto& sub : subscribers_) {
        // Example: a queue created at 100 s is kept at 108 s and emptied at 110 s.
        if (now - sub->created_at() >= kFlushAge) sub->clear();
    }
}

void NetworkAudioSource::flush_after_silence(double& last_flush) {
    report_suppressed_datagrams();
    double last = last_packet_time_.load();
    if (last <= 0) return;
    double now = clock_.now();
    // Both gaps are strict. Example: with the last datagram at 50, the last flush at 40 and now at
    // 51.5, 1.5 > 1 and 11.5 > 5, so the queues are flushed and last_flush becomes 51.5. The same
    // silence checked at 53 waits until after 56.5.
    if (now - last > kSilenceThreshold && now - last_flush > kFlushInterval) {
        clear_all_subscriber_queues();
        last_flush = now;
        LOG_DEBUG("Cleared subscriber queues due to {:.1f}s silence", now - last);
    }
}

std::optional<double> NetworkAudioSource::idle_due(double last_flush) const {
    std::optional<double> due;
    {
        std::scoped_lock lock(bad_lines_mutex_);
        // A minute with suppressed lines falls due at its end, when report_suppressed_datagrams
        // can log the summary.
        if (bad_lines_suppressed_ > 0) due = bad_window_start_ + kBadDatagramPeriod;
    }
    const double last = last_packet_time_.load();
    if (last <= 0) return due;
    bool holds_audio = false;
    {
        std::scoped_lock lock(subscribers_lock_);
        for (const auto& sub : subscribers_) holds_audio = holds_audio || sub->holds_audio();
    }
    // When no queue or carry buffer holds audio, a flush would clear nothing, so silence alone
    // sets no due time.
    if (holds_audio) {
        // Takes the later of the two times, since flush_after_silence needs both gaps. Example:
        // last datagram at 50 and last flush at 48 give max(51, 53) = 53.
        const double flush = std::max(last + kSilenceThreshold, last_flush + kFlushInterval);
        due = due ? std::min(*due, flush) : flush;
    }
    return due;
}

void NetworkAudioSource::close_bad_window_locked(double now) {
    if (bad_lines_suppressed_ > 0) {
        LOG_ERROR(
            "{} more bad datagrams in the last {:.0f} s were not logged one by one ({} dropped in "
            "all)",
            bad_lines_suppressed_, now - bad_window_start_, packets_dropped_.load());
    }
    bad_window_start_ = now;
    bad_lines_logged_ = 0;
    bad_lines_suppressed_ = 0;
}

void NetworkAudioSource::report_bad_datagram(const std::string& line) {
    double now = clock_.now();
    std::scoped_lock lock(bad_lines_mutex_);
    // The window is opened lazily, by the first bad datagram after the old window expired.
    if (now - bad_window_start_ >= kBadDatagramPeriod) close_bad_window_locked(now);
    if (bad_lines_logged_ < kBadDatagramLines) {
        ++bad_lines_logged_;
        LOG_ERROR("{}", line);
    } else {
        ++bad_lines_suppressed_;
    }
}

void NetworkAudioSource::report_suppressed_datagrams() {
    double now = clock_.now();
    std::scoped_lock lock(bad_lines_mutex_);
    if (bad_lines_suppressed_ > 0 && now - bad_window_start_ >= kBadDatagramPeriod)
        close_bad_window_locked(now);
}

void NetworkAudioSource::count_received() {
    ++packets_received_;
    last_packet_time_.store(clock_.now());
}

std::vector<int16_t> NetworkAudioSource::read_from_subscription(Subscription& sub,
                                                                std::optional<int> chunk_size,
                                                                std::optional<double>) {
    const std::size_t n = static_cast<std::size_t>(std::max(chunk_size.value_or(chunk_size_), 0));
    // Allows three frame lengths of audio, at least 0.1 s. Example: 1024 samples at 8000 Hz allow
    // 0.384 s, while 160 samples give 0.06 s, raised to 0.1 s.
    const double limit =
        std::max(3.0 * static_cast<double>(n) / static_cast<double>(sample_rate_), 0.1);
    const double deadline = waiter_.now() + limit;

    std::unique_lock lock(sub.mutex_);
    sub.request_ = n;
    while (true) {
        while (!sub.queue_.empty() && sub.carry_.size() < n) {
            AudioBlock block = sub.pop_locked();
            // Whole blocks are moved, so carry_ may exceed n. The surplus stays for the next call.
            sub.carry_.insert(sub.carry_.end(), block->begin(), block->end());
        }
        if (sub.carry_.size() >= n) break;
        double left = deadline - waiter_.now();
        if (left <= 0) break;
        // Woken once the rest of the frame is queued, or at the deadline.
        sub.set_wanted_locked(n - sub.carry_.size());
        waiter_.wait(sub.arrived_, lock, left);
        // The wanted count is cleared after each wait and set again from the current shortfall on
        // the next pass.
        sub.set_wanted_locked(0);
    }

    std::vector<int16_t> frame;
    if (sub.carry_.size() >= n) {
        frame.assign(sub.carry_.begin(), sub.carry_.begin() + static_cast<std::ptrdiff_t>(n));
        sub.carry_.erase(sub.carry_.begin(), sub.carry_.begin() + static_cast<std::ptrdiff_t>(n));
    } else if (!sub.carry_.empty()) {
        frame = std::move(sub.carry_);
        sub.carry_.clear();
        frame.resize(n, 0);
    } else {
        lock.unlock();
        // Example: n = 1024 gives 160 zeros while the source is active and 1024 when it is not; n
        // = 400 gives 100.
        frame.assign(is_active() ? std::min<std::size_t>(n / 4, 160) : n, 0);
    }
    return frame;
}

bool NetworkAudioSource::wait_for_audio(Subscription& sub, double seconds) {
    const double deadline = waiter_.now() + seconds;
    std::unique_lock lock(sub.mutex_);
    // Counts arrivals rather than queue contents, so blocks queued before the call do not end the
    // wait. The loop also covers wake-ups that came without an arrival.
    const std::size_t before = sub.arrivals_;
    while (sub.arrivals_ == before) {
        const double left = deadline - waiter_.now();
        if (left <= 0) return false;
        sub.set_waiting_for_any_locked(true);
        waiter_.wait(sub.arrived_, lock, left);
        sub.set_waiting_for_any_locked(false);
    }
    return true;
}

std::optional<long long> NetworkAudioSource::smallest_deficit() const {
    std::optional<long long> smallest;
    std::scoped_lock lock(subscribers_lock_);
    for (const auto& sub : subscribers_) {
        const long long d = sub->deficit();
        if (!smallest || d < *smallest) smallest = d;
    }
    return smallest;
}

double NetworkAudioSource::max_receive_pause() const {
    // A subscriber added during a pause asks for a frame of this length at
    // most: the datagrams held back meanwhile reach it before the frame
    // could be complete.
    return static_cast<double>(chunk_size_) / static_cast<double>(sample_rate_);
}

bool NetworkAudioSource::receive_round(
    UdpSocket& socket, const StopSignal& stop, ReceivePacer& pacer, std::vector<uint8_t>& buffer,
    const std::function<std::optional<double>()>& idle_due,
    const std::function<void(const uint8_t*, std::size_t)>& handle,
    const std::function<void()>& on_timeout) {
    const auto wall_now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The pause is recorded with the pacer even when it is 0. A positive pause is waited out
    // before the socket is watched, and Stopped during it ends the loop.
    const double pause = pacer.pause(smallest_deficit(), wall_now());
    pacer.slept(pause);
    if (pause > 0) {
        const int ms = static_cast<int>(std::ceil(pause * 1000.0));
        if (wait_readable(-1, stop, ms) == WaitResult::Stopped) return false;
    }
    // -1 waits without limit: with nothing due, only a datagram or stop ends the wait.
    int wait_ms = -1;
    if (const auto due = idle_due()) {
        // Past the due time by a millisecond: the checks compare strictly.
        const double left = std::clamp(*due - clock_.now(), 0.0, kMaxIdleWait);
        // Example: a due time 0.25 s away gives 250 + 1 = 251 ms, a past due time gives 1 ms, and
        // a far one is cut to 1001 ms.
        wait_ms = static_cast<int>(std::ceil(left * 1000.0)) + 1;
    }
    WaitResult r = wait_readable(socket.fd(), stop, wait_ms);
    if (r == WaitResult::Stopped || r == WaitResult::Failed) return false;
    if (r == WaitResult::Timeout) {
        on_timeout();
        return true;
    }
    const long long before = samples_received_.load(std::memory_order_relaxed);
    std::size_t taken = 0;
    // At most kRoundDatagrams non-blocking receives run per round, so a busy socket cannot keep
    // the loop from pacing again.
    while (taken < kRoundDatagrams) {
        long n = socket.receive(buffer.data(), buffer.size(), false);
        if (n < 0) {
            // An empty socket or an interrupted call ends the round normally; any other error ends
            // the loop.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            return false;
        }
        ++taken;
        handle(buffer.data(), static_cast<std::size_t>(n));
    }
    if (taken == 0) return true;
    const double now = wall_now();
    const double arrival = socket.last_arrival();
    // Falls back to the current wall time when the socket reports no arrival time. The sample
    // count passed is this round's growth of samples_received_.
    pacer.round(now, arrival > 0 ? arrival : now, taken,
                samples_received_.load(std::memory_order_relaxed) - before);
    return true;
}

std::shared_ptr<NetworkAudioSource> create_network_audio_source(
    app::Clock& clock, const std::string& device_name, long long port,
    const std::string& bind_address, long long sample_rate, double buffer_duration,
    long long console_port, long long radio_port, const std::optional<std::string>& multicast_group,
    BlockWaiter& waiter) {
    if (device_name == kRtpViaUdp) {
        return std::make_shared<RTPAudioSource>(clock, waiter, console_port, radio_port,
                                                bind_address, multicast_group, buffer_duration);
    }
    return std::make_shared<UDPAudioSource>(clock, waiter, port, bind_address, sample_rate,
                                            buffer_duration);
}

}  // namespace hk::input
