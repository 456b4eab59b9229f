#pragma once

// Tells the service manager how the program is doing: ready once detection
// runs, then a watchdog ping while passes keep completing, so that a hung
// detection loop is restarted. Outside a service manager nothing is sent.

#include <chrono>

namespace hk::app {

class ServiceNotifier {
  public:
    // Reads the service manager's environment (NOTIFY_SOCKET, WATCHDOG_USEC).
    ServiceNotifier();

    // After each completed detection pass: the first sends READY=1; then
    // WATCHDOG=1 at most every third of the watchdog interval.
    void pass_completed();

    bool watchdog_enabled() const { return watchdog_interval_.count() > 0; }

  private:
    bool notify_ = false;
    bool ready_sent_ = false;
    std::chrono::microseconds watchdog_interval_{0};  // 0 without a watchdog
    // Steady time: a wall clock set back must not hold the pings back.
    std::chrono::steady_clock::time_point last_ping_;
};

}  // namespace hk::app
