#pragma once

// The PulseAudio client library's functions, resolved with dlopen/dlsym so that
// the program has no link-time dependency on it: a machine without it runs,
// only without PulseAudio names and hot-plug notifications.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <string>

namespace hk::input {

struct PulseApi {
#define HK_PA_FN(name) decltype(&::name) name = nullptr;
    HK_PA_FN(pa_mainloop_new)
    HK_PA_FN(pa_mainloop_free)
    HK_PA_FN(pa_mainloop_get_api)
    HK_PA_FN(pa_mainloop_prepare)
    HK_PA_FN(pa_mainloop_poll)
    HK_PA_FN(pa_mainloop_dispatch)
    HK_PA_FN(pa_mainloop_wakeup)
    HK_PA_FN(pa_context_new)
    HK_PA_FN(pa_context_unref)
    HK_PA_FN(pa_context_connect)
    HK_PA_FN(pa_context_disconnect)
    HK_PA_FN(pa_context_get_state)
    HK_PA_FN(pa_context_errno)
    HK_PA_FN(pa_context_get_source_info_list)
    HK_PA_FN(pa_context_get_sink_info_list)
    HK_PA_FN(pa_context_set_subscribe_callback)
    HK_PA_FN(pa_context_subscribe)
    HK_PA_FN(pa_operation_get_state)
    HK_PA_FN(pa_operation_unref)
    HK_PA_FN(pa_strerror)
#undef HK_PA_FN

    ~PulseApi();
    PulseApi() = default;
    PulseApi(const PulseApi&) = delete;
    PulseApi& operator=(const PulseApi&) = delete;

    // Null when the library or one of its functions cannot be found.
    static std::shared_ptr<const PulseApi> load();

  private:
    void* handle_ = nullptr;
};

// One client connection with a main loop of its own, driven by the thread that
// uses it. Never starts a server.
class PulseConnection {
  public:
    // Connects and waits until the context is ready; throws on failure or when
    // the server has not answered within `timeout`.
    PulseConnection(std::shared_ptr<const PulseApi> api, const std::string& client_name,
                    std::chrono::milliseconds timeout);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    const PulseApi& api() const { return *api_; }
    pa_context* context() { return context_; }
    pa_mainloop* loop() { return loop_; }

    // Runs the loop until the operation is over; throws past the deadline.
    void wait(pa_operation* op);
    // One loop iteration waiting at most `timeout_us` (-1: until something
    // happens or wakeup()); throws when the loop fails.
    void iterate(int timeout_us);
    // Thread-safe: ends a running iterate() early.
    void wakeup();
    bool good() const;

    [[noreturn]] void fail();

  private:
    void step();
    void release();

    std::shared_ptr<const PulseApi> api_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace hk::input
