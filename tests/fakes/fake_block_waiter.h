#pragma once

#include "fakes/fake_clock.h"
#include "input/block_waiter.h"

namespace hk::test {

// A subscription reader's waits pass on the fake clock and cost no real time.
class FakeBlockWaiter : public input::BlockWaiter {
public:
    explicit FakeBlockWaiter(FakeClock& clock) : clock_(clock) {}
    double now() override { return clock_.now(); }
    void wait(std::condition_variable&, std::unique_lock<std::mutex>&, double seconds) override {
        clock_.advance(seconds);
    }

private:
    FakeClock& clock_;
};

}  // namespace hk::test
