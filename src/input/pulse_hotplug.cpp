// Device-change notifications from PulseAudio: a client of its own on a thread
// of its own, subscribed to source and sink events.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/log.h"
#include "input/debounce.h"
#include "input/hotplug_listener.h"

namespace hk::input {

namespace {

// This bounds connect() as a whole: the connection and the subscription acknowledgement share one
// deadline.
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// After the server went away, how often to look for it again.
constexpr auto kReconnectPeriod = std::chrono::seconds(5);
constexpr const char* kClientName = "Harkwell-hotplug";

// This is the single clock for debounce_ events and deadlines. Only differences between its values
// matter.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class PulseHotplugListener : public HotplugListener {
  public:
    PulseHotplugListener(std::shared_ptr<const PulseApi> api, TopologyRefresh& refresh,
                         HotplugLog log_fn)
        : api_(std::move(api)),
          refresh_(refresh),
          log_(std::move(log_fn)),
          debounce_(kDebounceSeconds) {}

    // stop_ makes stop() run once, so the destructor after an explicit stop() returns at once.
    ~PulseHotplugListener() override { stop(); }

    // Connects and subscribes on the caller's thread, so that a missing server
    // is known at once; then hands the connection to the worker.
    void start() {
        // If this throws, no thread is started and the exception reaches
        // start_pulse_hotplug_listener.
        conn_ = connect();
        thread_ = std::thread([this] { run(); });
    }

    void stop() override {
        {
            std::scoped_lock lock(mutex_);
            if (stop_) return;
            stop_ = true;
            // Under the lock, conn_ cannot be reset by the worker between this check and wakeup(),
            // and wakeup() ends an iterate(-1) blocked in the worker.
            debounce_.cancel();
            if (conn_) conn_->wakeup();
        }
        // This wakes reconnect_later()'s timed wait, which otherwise could hold stop() up for up
        // to kReconnectPeriod.
        wake_.notify_all();
        // thread_ is not joinable when start() threw before creating it.
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::unique_ptr<PulseConnection> connect() {
        auto conn = std::make_unique<PulseConnection>(api_, kClientName, kConnectTimeout);
        // The callback receives this raw pointer. That is sound while the connection lives, and
        // run() drops the connection before the worker thread ends.
        api_->pa_context_set_subscribe_callback(conn->context(), &PulseHotplugListener::on_event,
                                                this);
        // This waits for the server to acknowledge the subscription, within the same deadline as
        // the connect.
        conn->wait(api_->pa_context_subscribe(
            conn->context(),
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                PA_SUBSCRIPTION_MASK_SOURCE),
            nullptr, nullptr));
        return conn;
    }

    // Only devices that come or go: state and volume changes (our own stream
    // starting, for one) would otherwise refresh without end.
    static void on_event(pa_context*, pa_subscription_event_type_t t, uint32_t, void* self) {
        // Masking removes the facility bits (sink or source) and leaves only the kind of change.
        auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (type != PA_SUBSCRIPTION_EVENT_NEW && type != PA_SUBSCRIPTION_EVENT_REMOVE) return;
        // This runs on the worker thread, inside iterate()'s dispatch.
        static_cast<PulseHotplugListener*>(self)->notified();
    }

    void notified() {
        {
            std::scoped_lock lock(mutex_);
            if (stop_) return;
            // This records only the event time. loop() signals the refresh once fire_if_due()
            // reports it due.
            debounce_.event(monotonic_seconds());
        }
        log_("debug",
             "PulseAudio device notification received; debounced topology refresh scheduled");
    }

    void run() {
        // Thread names are limited to 15 characters.
        pthread_setname_np(pthread_self(), "HKW-Hotplug");
        try {
            loop();
        } catch (const std::exception& e) {
            // An exception ends the worker for good. Only a context that stops being good, without
            // a throw, leads to reconnection attempts.
            log_("error", fmt::format("PulseAudio hotplug listener failed: {}", e.what()));
        }
        {
            std::scoped_lock lock(mutex_);
            // The connection is dropped under the lock, so stop() never calls wakeup() on a freed
            // loop.
            conn_.reset();
        }
        log_("info", "PulseAudio hotplug listener stopped");
    }

    void loop() {
        for (;;) {
            PulseConnection* conn;
            int timeout_us = -1;
            {
                std::scoped_lock lock(mutex_);
                if (stop_) return;
                conn = conn_.get();
                if (auto deadline = debounce_.deadline()) {
                    double wait = std::max(0.0, *deadline - monotonic_seconds());
                    // For example, a deadline 0.25 s away gives 250,000 + 1 µs. A deadline already
                    // past gives 1, a nearly immediate turn, and the extra microsecond keeps the
                    // turn from ending just short of the deadline.
                    timeout_us = static_cast<int>(wait * 1e6) + 1;
                }
            }
            // conn is null after the connection was lost.
            if (!conn) {
                reconnect_later();
                continue;
            }
            // Only this thread replaces or drops the connection.
            conn->iterate(timeout_us);
            bool due;
            {
                std::scoped_lock lock(mutex_);
                // This is checked after every turn, whether the turn was ended by an event, its
                // timeout or wakeup().
                due = debounce_.fire_if_due(monotonic_seconds());
            }
            if (due) refresh_.signal(pulse_hotplug_origin());
            // After this reset, the next turn finds conn null and goes to reconnect_later().
            if (!conn->good()) {
                log_("warning",
                     "PulseAudio connection lost; automatic audio device refresh paused until it "
                     "returns");
                std::scoped_lock lock(mutex_);
                conn_.reset();
            }
        }
    }

    void reconnect_later() {
        {
            std::unique_lock lock(mutex_);
            // The predicate makes the wait return true only when stop_ was set. Otherwise, after
            // the period, one connection attempt follows.
            if (wake_.wait_for(lock, kReconnectPeriod, [this] { return stop_; })) return;
        }
        std::unique_ptr<PulseConnection> conn;
        try {
            conn = connect();
        } catch (const std::exception&) {
            // Still no server: loop() comes straight back here for another wait.
            return;
        }
        log_("info", "PulseAudio connection restored; refreshing audio devices");
        std::scoped_lock lock(mutex_);
        // If stop() arrived during connect(), no event is recorded, and loop() returns on stop_,
        // after which run() drops the connection.
        conn_ = std::move(conn);
        // Devices may have come or gone while no one was listening.
        if (!stop_) debounce_.event(monotonic_seconds());
    }

    std::shared_ptr<const PulseApi> api_;
    TopologyRefresh& refresh_;
    HotplugLog log_;

    std::mutex mutex_;  // guards stop_, debounce_ and the conn_ pointer (not its use)
    std::condition_variable wake_;
    bool stop_ = false;
    Debounce debounce_;
    std::unique_ptr<PulseConnection> conn_;

    std::thread thread_;
};

}  // namespace

// Any level other than debug, warning or error is logged as info.
HotplugLog process_log_fn() {
    return [](std::string_view level, const std::string& message) {
        if (level == "debug") {
            LOG_DEBUG("{}", message);
        } else if (level == "warning") {
            LOG_WARNING("{}", message);
        } else if (level == "error") {
            LOG_ERROR("{}", message);
        } else {
            LOG_INFO("{}", message);
        }
    };
}

std::unique_ptr<HotplugListener> start_pulse_hotplug_listener(std::shared_ptr<const PulseApi> api,
                                                              TopologyRefresh& refresh,
                                                              HotplugLog log_fn) {
    // A null api means the client library could not be loaded, so no listener is made.
    if (!api) return nullptr;
    auto listener =
        std::make_unique<PulseHotplugListener>(std::move(api), refresh, std::move(log_fn));
    try {
        listener->start();
    } catch (const std::exception&) {
        return nullptr;  // no server
    }
    return listener;
}

}  // namespace hk::input
