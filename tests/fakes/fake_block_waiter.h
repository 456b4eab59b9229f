#pragma once

#include <functional>
#include <utility>

#include "fakes/fake_clock.h"
#include "input/block_waiter.h"

namespace hk::test {

// A subscription reader's waits pass on the fake clock and cost no real time.
class FakeBlockWaiter : public input::BlockWaiter {
public:
    explicit FakeBlockWaiter(FakeClock& clock) : clock_(clock) {}
    double now() override { return clock_.now(); }
    void wait(std::condition_variable&, std::unique_lock<std::mutex>& lock,
              double seconds) override {
        if (auto arrive = std::exchange(during_next_wait, nullptr)) {
            // What another thread does while the reader sleeps; it wakes the reader.
            lock.unlock();
            arrive();
            lock.lock();
            return;
        }
        clock_.advance(seconds);
    }

    // Runs in the next wait, with the waiter's lock released, in no time.
    std::function<void()> during_next_wait;

private:
    FakeClock& clock_;
};

}  // namespace hk::test
