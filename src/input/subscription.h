#pragma once

// One subscriber of a network source: a FIFO of received blocks, bounded both
// in blocks and in bytes, and the carry buffer of its one reader (samples taken
// from the queue but not yet returned in a frame).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace hk::input {

// One received datagram's samples, shared by every subscriber's queue.
using AudioBlock = std::shared_ptr<const std::vector<int16_t>>;

class Subscription {
  public:
    // What one queued block costs besides its samples (its share of the
    // allocation and bookkeeping), so that a flood of tiny datagrams is bounded too.
    static constexpr std::size_t kBlockOverhead = 64;

    // `frame` is the length its reader is expected to ask for until it asks.
    Subscription(std::size_t capacity, std::size_t max_bytes, double created_at,
                 std::size_t frame = 0)
        : capacity_(capacity), max_bytes_(max_bytes), created_at_(created_at), request_(frame) {}

    // Bytes a block holds in a queue.
    static std::size_t cost(const AudioBlock& block) {
        return block->size() * sizeof(int16_t) + kBlockOverhead;
    }

    // Queues the block without waiting; false when the queue is full in
    // blocks or in bytes (the block is lost for this subscriber only).
    bool offer(AudioBlock block);
    // Drops every queued block and the carry buffer.
    void clear();

    double created_at() const { return created_at_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t max_bytes() const { return max_bytes_; }
    std::size_t queued() const;
    std::size_t queued_bytes() const;
    // Blocks queued or samples carried: what a silence flush would empty.
    bool holds_audio() const;
    // Samples still to arrive before the reader's next frame (of the length it
    // last asked for) is complete; 0 or less when it is complete already.
    long long deficit() const;

  private:
    friend class NetworkAudioSource;  // the reader side (read_from_subscription)

    // Takes the oldest block off the queue; the lock is held.
    AudioBlock pop_locked();
    // The reader is waiting for this many more queued samples (0: not
    // waiting); offer() wakes it only once they are there, so a frame costs
    // the reader one wake-up however many datagrams it is made of.
    void set_wanted_locked(std::size_t samples) { wanted_ = samples; }
    // The reader is waiting for any block at all: offer() wakes it at once.
    void set_waiting_for_any_locked(bool waiting) { waiting_for_any_ = waiting; }

    const std::size_t capacity_;
    const std::size_t max_bytes_;
    const double created_at_;
    mutable std::mutex mutex_;  // guards the members below
    std::condition_variable arrived_;
    std::deque<AudioBlock> queue_;
    std::size_t bytes_ = 0;    // cost of the blocks in queue_
    std::size_t samples_ = 0;  // samples in queue_
    std::size_t wanted_ = 0;
    bool waiting_for_any_ = false;
    std::size_t arrivals_ = 0;  // blocks queued since the subscription was made
    std::size_t request_;  // the frame length the reader last asked for
    std::vector<int16_t> carry_;
};

}  // namespace hk::input
