/*
 * Sends systemd readiness and watchdog notifications through sd_notify, driven by completed
 * detection passes.
 */
#include "app/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

#include "app/log.h"

namespace hk::app {

ServiceNotifier::ServiceNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    notify_ = socket && *socket;
    std::uint64_t usec = 0;
    // sd_watchdog_enabled returns a positive value when the watchdog is on for this process, and
    // fills in its interval in microseconds.
    if (notify_ && sd_watchdog_enabled(0, &usec) > 0)
        watchdog_interval_ = std::chrono::microseconds(usec);
}

void ServiceNotifier::pass_completed() {
    if (!notify_) return;
    if (!ready_sent_) {
        ready_sent_ = true;
        last_ping_ = std::chrono::steady_clock::now();
        sd_notify(0, watchdog_enabled() ? "READY=1\nWATCHDOG=1" : "READY=1");
        LOG_INFO("Service manager told: ready{}", watchdog_enabled() ? ", watchdog running" : "");
        return;
    }
    if (!watchdog_enabled()) return;
    const auto now = std::chrono::steady_clock::now();
    // With a 30 s watchdog, pings go out at most every 10 s, well before the deadline.
    if (now - last_ping_ < watchdog_interval_ / 3) return;
    last_ping_ = now;
    sd_notify(0, "WATCHDOG=1");
}

}  // namespace hk::app
