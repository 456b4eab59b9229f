#include "input/network_audio_source.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/log.h"
#include "app/startup.h"
#include "input/rtp_audio_source.h"
#include "input/udp_audio_source.h"

namespace hk::input {

bool is_network_audio_input(std::string_view name) {
    return std::find(NETWORK_AUDIO_INPUT_DEVICES.begin(), NETWORK_AUDIO_INPUT_DEVICES.end(), name) !=
           NETWORK_AUDIO_INPUT_DEVICES.end();
}

std::size_t queue_byte_bound(long long sample_rate, double buffer_duration) {
    double seconds =
        std::isfinite(buffer_duration) ? buffer_duration : NetworkAudioSource::kMinQueueSeconds;
    seconds = std::clamp(seconds, NetworkAudioSource::kMinQueueSeconds,
                         NetworkAudioSource::kMaxQueueSeconds);
    double bytes =
        seconds * static_cast<double>(std::max<long long>(sample_rate, 1)) * sizeof(int16_t);
    return std::max(static_cast<std::size_t>(bytes), NetworkAudioSource::kMinQueueBytes);
}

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
    if (sample_rate <= 0) throw std::invalid_argument(fmt::format("invalid sample rate {}", sample_rate));
}

bool NetworkAudioSource::is_active() const {
    if (!running_) return false;
    double last = last_packet_time_.load();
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
    auto sub = std::make_shared<Subscription>(max_queue_size_, max_queue_bytes_, now);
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
        auto it = std::find(subscribers_.begin(), subscribers_.end(), subscription);
        if (it == subscribers_.end()) return;
        subscribers_.erase(it);
        n = subscribers_.size();
    }
    LOG_DEBUG("Audio subscriber removed, total subscribers: {}", n);
}

void NetworkAudioSource::broadcast_audio(std::vector<int16_t> samples) {
    if (samples.empty()) return;
    auto block = std::make_shared<const std::vector<int16_t>>(std::move(samples));
    std::scoped_lock lock(subscribers_lock_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        try {
            if (!(*it)->offer(block)) LOG_DEBUG("Dropped audio for slow subscriber");
            ++it;
        } catch (const std::exception&) {
            it = subscribers_.erase(it);
        }
    }
}

void NetworkAudioSource::clear_all_subscriber_queues() {
    double now = clock_.now();
    std::scoped_lock lock(subscribers_lock_);
    for (auto& sub : subscribers_) {
        if (now - sub->created_at() >= kFlushAge) sub->clear();
    }
}

void NetworkAudioSource::flush_after_silence(double& last_flush) {
    report_suppressed_datagrams();
    double last = last_packet_time_.load();
    if (last <= 0) return;
    double now = clock_.now();
    if (now - last > kSilenceThreshold && now - last_flush > kFlushInterval) {
        clear_all_subscriber_queues();
        last_flush = now;
        LOG_DEBUG("Cleared subscriber queues due to {:.1f}s silence", now - last);
    }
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

std::vector<int16_t> NetworkAudioSource::read_from_subscription(Subscription& sub, std::optional<int> chunk_size,
                                                                std::optional<double>) {
    const std::size_t n = static_cast<std::size_t>(std::max(chunk_size.value_or(chunk_size_), 0));
    const double limit = std::max(3.0 * static_cast<double>(n) / static_cast<double>(sample_rate_), 0.1);
    const double deadline = waiter_.now() + limit;

    std::unique_lock lock(sub.mutex_);
    while (sub.carry_.size() < n) {
        double left = deadline - waiter_.now();
        if (left <= 0) break;
        if (sub.queue_.empty()) {
            waiter_.wait(sub.arrived_, lock, left);
            if (sub.queue_.empty()) continue;  // woke early or timed out: the deadline decides
        }
        AudioBlock block = sub.pop_locked();
        sub.carry_.insert(sub.carry_.end(), block->begin(), block->end());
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
        frame.assign(is_active() ? std::min<std::size_t>(n / 4, 160) : n, 0);
    }
    return frame;
}

std::shared_ptr<NetworkAudioSource> create_network_audio_source(
    app::Clock& clock, const std::string& device_name, long long port, const std::string& bind_address,
    long long sample_rate, double buffer_duration, long long console_port, long long radio_port,
    const std::optional<std::string>& multicast_group, BlockWaiter& waiter) {
    if (device_name == kRtpViaUdp) {
        return std::make_shared<RTPAudioSource>(clock, waiter, console_port, radio_port, bind_address,
                                                multicast_group, buffer_duration);
    }
    return std::make_shared<UDPAudioSource>(clock, waiter, port, bind_address, sample_rate, buffer_duration);
}

}  // namespace hk::input
