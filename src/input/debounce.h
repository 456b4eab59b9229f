#pragma once

// Turns a burst of events into one: it fires `delay` seconds after the last
// event of the burst. Pure; the caller owns the clock and the thread.

#include <optional>

namespace hk::input {

class Debounce {
  public:
    explicit Debounce(double delay) : delay_(delay) {}

    // An event at `now` (re)arms the timer.
    void event(double now) { deadline_ = now + delay_; }
    // When it will fire, if armed.
    std::optional<double> deadline() const { return deadline_; }
    // True once when the deadline has been reached; disarms.
    bool fire_if_due(double now);
    void cancel() { deadline_.reset(); }

  private:
    double delay_;
    std::optional<double> deadline_;
};

}  // namespace hk::input
