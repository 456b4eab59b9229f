#pragma once

#include <atomic>
#include <mutex>

#include "app/clock.h"

namespace hk::test {

// Time that moves only when someone sleeps or the test advances it.
class FakeClock : public app::Clock {
public:
    explicit FakeClock(double start = 1'700'000'000.0) : now_(start) {}
    double now() const override { return now_.load(); }
    void sleep(double seconds) override {
        if (seconds > 0) advance(seconds);
    }
    void advance(double seconds) {
        double cur = now_.load();
        while (!now_.compare_exchange_weak(cur, cur + seconds)) {
        }
    }
    void set(double t) { now_.store(t); }

private:
    std::atomic<double> now_;
};

}  // namespace hk::test
