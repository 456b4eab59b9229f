#pragma once

// How a subscription reader waits for the next network block: on a monotonic
// clock in the program; tests substitute one that counts fake time instead of
// spending real time.

#include <condition_variable>
#include <mutex>

namespace hk::input {

class BlockWaiter {
public:
    virtual ~BlockWaiter() = default;
    // Seconds on a clock that never jumps.
    virtual double now() = 0;
    // Waits on `cv` (with `lock` held) for at most `seconds`; may wake early.
    virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds) = 0;
};

// The real-time waiter, shared by every source of the process.
BlockWaiter& real_block_waiter();

}  // namespace hk::input
