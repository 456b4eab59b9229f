#include "input/subscription.h"

namespace hk::input {

bool Subscription::offer(AudioBlock block) {
    {
        std::scoped_lock lock(mutex_);
        if (queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(block));
    }
    arrived_.notify_one();
    return true;
}

void Subscription::clear() {
    std::scoped_lock lock(mutex_);
    queue_.clear();
    carry_.clear();
}

std::size_t Subscription::queued() const {
    std::scoped_lock lock(mutex_);
    return queue_.size();
}

}  // namespace hk::input
