#pragma once

// Time as the program sees it; tests inject a fake one so that minutes of
// scenario run in milliseconds.

namespace hk::app {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the epoch (UTC), with fractions.
    virtual double now() const = 0;
    virtual void sleep(double seconds) = 0;
};

class SystemClock : public Clock {
public:
    double now() const override;
    void sleep(double seconds) override;
};

}  // namespace hk::app
