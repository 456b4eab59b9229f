#pragma once

// When a network receive loop may leave its socket unwatched. Waking for every
// datagram (50 a second from a radio gateway) costs more than the audio's
// decoding; the kernel holds the datagrams meanwhile. The loop sleeps until
// shortly before the datagram that completes the neediest reader's next frame
// can arrive at the stream's rate (counted from the arrival of the last one
// taken), takes everything queued in one round and watches the socket for
// that datagram, so a reader gets its frame as soon as it would datagram by
// datagram.

#include <cstddef>
#include <optional>

namespace hk::input {

class ReceivePacer {
  public:
    // Watching resumes this long before the frame could be complete.
    static constexpr double kMargin = 0.01;
    // A pause shorter than this many datagrams is not worth a wake-up of its
    // own: the loop watches the socket instead.
    static constexpr double kMinPauseDatagrams = 1.0;
    // The stream's rate is measured over rounds spanning this long, or
    // sooner once it runs at twice the nominal rate or more.
    static constexpr double kRateWindow = 0.5;
    static constexpr double kMinWindow = 0.05;
    // A round this large means a burst or a flood: no pause after it.
    static constexpr std::size_t kBurstDatagrams = 64;

    // `max_pause` bounds every pause (a reader subscribing during one must
    // still get its first frame in time).
    ReceivePacer(long long sample_rate, double max_pause);

    // A round of receiving ended at `now`, having taken `datagrams` datagrams
    // of `samples` samples in all, the last of them received at `arrival`
    // (both in seconds on the same clock).
    void round(double now, double arrival, std::size_t datagrams, long long samples);

    // Seconds to sleep from `now` before watching the socket again, when the
    // neediest reader still lacks `deficit` samples of its next frame (none:
    // no reader). 0 until the stream's rate has been measured, and after a
    // burst.
    double pause(std::optional<long long> deficit, double now) const;

    // The pause slept before the current round (its first datagram waited that much longer).
    void slept(double seconds) { slept_ = seconds; }
    double slept() const { return slept_; }

  private:
    const double rate_;
    const double max_pause_;
    double last_round_ = 0;  // 0: no round yet
    double last_arrival_ = 0;
    double window_start_ = 0;  // when the current rate window began
    long long window_samples_ = 0;
    double observed_rate_ = 0;  // samples per second over the last window
    double block_samples_ = 0;  // a datagram's samples in the last round
    bool burst_ = false;
    double slept_ = 0;
};

}  // namespace hk::input
