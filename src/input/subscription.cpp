/*
 * offer() appends blocks under the mutex and the reader removes them with pop_locked(), both
 * keeping bytes_ and samples_ in step with queue_ so that the bounds and deficit() stay exact.
 */
#include "input/subscription.h"

namespace hk::input {

bool Subscription::offer(AudioBlock block) {
    bool wake;
    {
        std::scoped_lock lock(mutex_);
        std::size_t c = cost(block);
        if (queue_.size() >= capacity_ || bytes_ + c > max_bytes_) return false;
        bytes_ += c;
        samples_ += block->size();
        queue_.push_back(std::move(block));
        ++arrivals_;
        // Example: a reader wanting 320 samples with 160-sample blocks arriving is not woken by
        // the first offer, only by the second.
        wake = waiting_for_any_ || (wanted_ > 0 && samples_ >= wanted_);
    }
    if (wake) arrived_.notify_one();
    return true;
}

AudioBlock Subscription::pop_locked() {
    AudioBlock block = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= cost(block);
    samples_ -= block->size();
    return block;
}

void Subscription::clear() {
    std::scoped_lock lock(mutex_);
    queue_.clear();
    bytes_ = 0;
    samples_ = 0;
    carry_.clear();
}

std::size_t Subscription::queued() const {
    std::scoped_lock lock(mutex_);
    return queue_.size();
}

long long Subscription::deficit() const {
    std::scoped_lock lock(mutex_);
    // Signed so a surplus shows as negative: request_ 160 with 200 samples carried or queued gives
    // -40.
    return static_cast<long long>(request_) - static_cast<long long>(carry_.size() + samples_);
}

bool Subscription::holds_audio() const {
    std::scoped_lock lock(mutex_);
    return !queue_.empty() || !carry_.empty();
}

std::size_t Subscription::queued_bytes() const {
    std::scoped_lock lock(mutex_);
    return bytes_;
}

}  // namespace hk::input
