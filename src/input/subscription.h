#pragma once

// One subscriber of a network source: a bounded FIFO of received blocks and
// the carry buffer of its one reader (samples taken from the queue but not
// yet returned in a frame).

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
    Subscription(std::size_t capacity, double created_at) : capacity_(capacity), created_at_(created_at) {}

    // Queues the block without waiting; false when the queue is full (the
    // block is lost for this subscriber only).
    bool offer(AudioBlock block);
    // Drops every queued block and the carry buffer.
    void clear();

    double created_at() const { return created_at_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t queued() const;

private:
    friend class NetworkAudioSource;  // the reader side (read_from_subscription)

    const std::size_t capacity_;
    const double created_at_;
    mutable std::mutex mutex_;  // guards queue_ and carry_
    std::condition_variable arrived_;
    std::deque<AudioBlock> queue_;
    std::vector<int16_t> carry_;
};

}  // namespace hk::input
