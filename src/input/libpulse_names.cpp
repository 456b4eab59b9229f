// PulseAudio listing through libpulse, resolved with dlopen/dlsym so that the
// program has no link-time dependency on it.

#include <dlfcn.h>
#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "input/pulse_names.h"

namespace hk::input {

namespace {

// A listing that takes longer than this means a hung server.
constexpr auto kListTimeout = std::chrono::seconds(5);

struct Api {
    void* handle = nullptr;
#define HK_PA_FN(name) decltype(&::name) name = nullptr;
    HK_PA_FN(pa_mainloop_new)
    HK_PA_FN(pa_mainloop_free)
    HK_PA_FN(pa_mainloop_get_api)
    HK_PA_FN(pa_mainloop_prepare)
    HK_PA_FN(pa_mainloop_poll)
    HK_PA_FN(pa_mainloop_dispatch)
    HK_PA_FN(pa_context_new)
    HK_PA_FN(pa_context_unref)
    HK_PA_FN(pa_context_connect)
    HK_PA_FN(pa_context_disconnect)
    HK_PA_FN(pa_context_get_state)
    HK_PA_FN(pa_context_errno)
    HK_PA_FN(pa_context_get_source_info_list)
    HK_PA_FN(pa_context_get_sink_info_list)
    HK_PA_FN(pa_operation_get_state)
    HK_PA_FN(pa_operation_unref)
    HK_PA_FN(pa_strerror)
#undef HK_PA_FN

    bool load() {
        handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        bool ok = true;
        auto sym = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
            ok = ok && fn != nullptr;
        };
#define HK_PA_SYM(name) sym(name, #name);
        HK_PA_SYM(pa_mainloop_new)
        HK_PA_SYM(pa_mainloop_free)
        HK_PA_SYM(pa_mainloop_get_api)
        HK_PA_SYM(pa_mainloop_prepare)
        HK_PA_SYM(pa_mainloop_poll)
        HK_PA_SYM(pa_mainloop_dispatch)
        HK_PA_SYM(pa_context_new)
        HK_PA_SYM(pa_context_unref)
        HK_PA_SYM(pa_context_connect)
        HK_PA_SYM(pa_context_disconnect)
        HK_PA_SYM(pa_context_get_state)
        HK_PA_SYM(pa_context_errno)
        HK_PA_SYM(pa_context_get_source_info_list)
        HK_PA_SYM(pa_context_get_sink_info_list)
        HK_PA_SYM(pa_operation_get_state)
        HK_PA_SYM(pa_operation_unref)
        HK_PA_SYM(pa_strerror)
#undef HK_PA_SYM
        return ok;
    }
};

// One client connection with its own main loop, for one listing.
class Connection {
public:
    Connection(const Api& api, const std::string& client_name) : api_(api) {
        loop_ = api_.pa_mainloop_new();
        if (!loop_) throw std::runtime_error("cannot create a PulseAudio main loop");
        context_ = api_.pa_context_new(api_.pa_mainloop_get_api(loop_), client_name.c_str());
        if (!context_) throw std::runtime_error("cannot create a PulseAudio context");
        if (api_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail();
        for (;;) {
            pa_context_state_t state = api_.pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) fail();
            step();
        }
    }
    ~Connection() {
        if (context_) {
            api_.pa_context_disconnect(context_);
            api_.pa_context_unref(context_);
        }
        if (loop_) api_.pa_mainloop_free(loop_);
    }

    pa_context* context() { return context_; }

    // Runs the loop until the operation is over.
    void wait(pa_operation* op) {
        if (!op) fail();
        while (api_.pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            try {
                step();
            } catch (...) {
                api_.pa_operation_unref(op);
                throw;
            }
        }
        api_.pa_operation_unref(op);
    }

    [[noreturn]] void fail() {
        throw std::runtime_error(fmt::format("PulseAudio: {}", api_.pa_strerror(api_.pa_context_errno(context_))));
    }

private:
    void step() {
        if (std::chrono::steady_clock::now() - started_ > kListTimeout) {
            throw std::runtime_error("PulseAudio server did not answer in time");
        }
        if (api_.pa_mainloop_prepare(loop_, 100'000) < 0 || api_.pa_mainloop_poll(loop_) < 0 ||
            api_.pa_mainloop_dispatch(loop_) < 0) {
            throw std::runtime_error("PulseAudio main loop failed");
        }
    }

    const Api& api_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

struct Collect {
    std::vector<PulseDevice>* out;
    bool failed = false;
};

template <typename Info>
void on_info(pa_context*, const Info* info, int eol, void* userdata) {
    auto* c = static_cast<Collect*>(userdata);
    if (eol < 0) {
        c->failed = true;
        return;
    }
    if (eol > 0 || !info) return;
    c->out->push_back(PulseDevice{info->description ? info->description : "", info->name ? info->name : ""});
}

class LibPulseNames : public PulseNames {
public:
    explicit LibPulseNames(Api api) : api_(api) {}
    ~LibPulseNames() override { dlclose(api_.handle); }

    void list_sources(const std::string& client_name, std::vector<PulseDevice>& out) override {
        Connection conn(api_, client_name);
        Collect c{&out};
        conn.wait(api_.pa_context_get_source_info_list(conn.context(), on_info<pa_source_info>, &c));
        if (c.failed) conn.fail();
    }

    void list_sinks(const std::string& client_name, std::vector<PulseDevice>& out) override {
        Connection conn(api_, client_name);
        Collect c{&out};
        conn.wait(api_.pa_context_get_sink_info_list(conn.context(), on_info<pa_sink_info>, &c));
        if (c.failed) conn.fail();
    }

private:
    Api api_;
};

}  // namespace

std::unique_ptr<PulseNames> make_libpulse_names() {
    Api api;
    if (!api.load()) {
        if (api.handle) dlclose(api.handle);
        return nullptr;
    }
    return std::make_unique<LibPulseNames>(api);
}

}  // namespace hk::input
