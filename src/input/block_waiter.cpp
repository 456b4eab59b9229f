/*
 * The process-wide real waiter: time comes from the steady clock, so a wall-clock change never
 * moves a reader's deadline.
 */
#include "input/block_waiter.h"

#include <chrono>

namespace hk::input {

namespace {

class SteadyWaiter : public BlockWaiter {
public:
    double now() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds) override {
        // A zero or negative remainder returns at once.
        if (seconds > 0) cv.wait_for(lock, std::chrono::duration<double>(seconds));
    }
};

}  // namespace

BlockWaiter& real_block_waiter() {
    static SteadyWaiter waiter;
    return waiter;
}

}  // namespace hk::input
