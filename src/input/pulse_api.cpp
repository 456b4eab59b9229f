/*
 * Loads the PulseAudio client library at run time and wraps one client connection around it.
 * load() opens the shared library and fills every function pointer of PulseApi by name, giving
 * null if the library or any name is missing. The handle stays open until the last shared_ptr
 * owner drops the PulseApi. PulseConnection creates a private main loop and context, then turns
 * the loop until the context is ready or the deadline fixed at construction passes. release()
 * frees the context before the loop, and runs both on constructor failure and in the destructor.
 */
#include "input/pulse_api.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <stdexcept>
#include <type_traits>

namespace hk::input {

PulseApi::~PulseApi() {
    // This also runs when load() gives up on a missing symbol: the half-filled api is dropped and
    // the library is closed again.
    if (handle_) dlclose(handle_);
}

std::shared_ptr<const PulseApi> PulseApi::load() {
    auto api = std::make_shared<PulseApi>();
    // RTLD_NOW resolves the library's symbols here rather than at a later call, and RTLD_LOCAL
    // keeps them out of the global namespace used by libraries loaded later.
    api->handle_ = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!api->handle_) return nullptr;
    bool ok = true;
    // The cast target is the member's own declared pointer type, so each function gets its exact
    // signature. ok turns false at the first null lookup, but every remaining name is still looked
    // up.
    auto sym = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(api->handle_, name));
        ok = ok && fn != nullptr;
    };
// The member name is also used as the symbol's string, so a member and the symbol it holds always
// carry the same text.
#define HK_PA_SYM(name) sym(api->name, #name);
    HK_PA_SYM(pa_mainloop_new)
    HK_PA_SYM(pa_mainloop_free)
    HK_PA_SYM(pa_mainloop_get_api)
    HK_PA_SYM(pa_mainloop_prepare)
    HK_PA_SYM(pa_mainloop_poll)
    HK_PA_SYM(pa_mainloop_dispatch)
    HK_PA_SYM(pa_mainloop_wakeup)
    HK_PA_SYM(pa_context_new)
    HK_PA_SYM(pa_context_unref)
    HK_PA_SYM(pa_context_connect)
    HK_PA_SYM(pa_context_disconnect)
    HK_PA_SYM(pa_context_get_state)
    HK_PA_SYM(pa_context_errno)
    HK_PA_SYM(pa_context_get_source_info_list)
    HK_PA_SYM(pa_context_get_sink_info_list)
    HK_PA_SYM(pa_context_set_subscribe_callback)
    HK_PA_SYM(pa_context_subscribe)
    HK_PA_SYM(pa_operation_get_state)
    HK_PA_SYM(pa_operation_unref)
    HK_PA_SYM(pa_strerror)
#undef HK_PA_SYM
    if (!ok) return nullptr;
    return api;
}

PulseConnection::PulseConnection(std::shared_ptr<const PulseApi> api,
                                 const std::string& client_name, std::chrono::milliseconds timeout)
    : api_(std::move(api)), deadline_(std::chrono::steady_clock::now() + timeout) {
    loop_ = api_->pa_mainloop_new();
    if (!loop_) throw std::runtime_error("cannot create a PulseAudio main loop");
    // The context runs on this loop alone, which nothing else drives, so the constructor must
    // iterate it itself until the connection settles.
    context_ = api_->pa_context_new(api_->pa_mainloop_get_api(loop_), client_name.c_str());
    if (!context_) {
        release();
        throw std::runtime_error("cannot create a PulseAudio context");
    }
    try {
        // A null server means the default server, and NOAUTOSPAWN stops the library from starting
        // one when none runs. A refused request goes through fail(), which reports the context's
        // error.
        if (api_->pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            fail();
        // Connecting is asynchronous and passes through intermediate states. Any state that is not
        // good (failed or terminated) throws, and each turn goes through step(), which enforces
        // the deadline.
        for (;;) {
            pa_context_state_t state = api_->pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) fail();
            step();
        }
    } catch (...) {
        release();
        throw;
    }
}

PulseConnection::~PulseConnection() {
    release();
}

void PulseConnection::release() {
    if (context_) {
        api_->pa_context_disconnect(context_);
        api_->pa_context_unref(context_);
        // The pointers are nulled, so a second release() from the destructor does nothing.
        context_ = nullptr;
    }
    if (loop_) {
        api_->pa_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

void PulseConnection::wait(pa_operation* op) {
    // A null operation means the request could not be issued, and the context's error says why.
    if (!op) fail();
    while (api_->pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        try {
            step();
        } catch (...) {
            api_->pa_operation_unref(op);
            throw;
        }
    }
    api_->pa_operation_unref(op);
}

void PulseConnection::fail() {
    throw std::runtime_error(
        fmt::format("PulseAudio: {}", api_->pa_strerror(api_->pa_context_errno(context_))));
}

void PulseConnection::step() {
    // deadline_ is fixed once in the constructor, so step() throws whenever it is called after
    // that moment.
    if (std::chrono::steady_clock::now() > deadline_) {
        throw std::runtime_error("PulseAudio server did not answer in time");
    }
    // The 100,000 µs limit bounds each turn to 0.1 s, so the deadline is checked at least that
    // often while the server is silent.
    iterate(100'000);
}

void PulseConnection::iterate(int timeout_us) {
    // These three calls make up one loop iteration. The short-circuit stops at the first negative
    // result.
    if (api_->pa_mainloop_prepare(loop_, timeout_us) < 0 || api_->pa_mainloop_poll(loop_) < 0 ||
        api_->pa_mainloop_dispatch(loop_) < 0) {
        throw std::runtime_error("PulseAudio main loop failed");
    }
}

void PulseConnection::wakeup() {
    api_->pa_mainloop_wakeup(loop_);
}

bool PulseConnection::good() const {
    // Good states include the connecting ones as well as ready, so this is false only once the
    // context has failed or terminated.
    return PA_CONTEXT_IS_GOOD(api_->pa_context_get_state(context_));
}

}  // namespace hk::input
