// PulseAudio listing through the client library loaded at run time.

#include <chrono>

#include "input/pulse_api.h"
#include "input/pulse_names.h"

namespace hk::input {

namespace {

// A listing that takes longer than this means a hung server.
constexpr auto kListTimeout = std::chrono::seconds(5);

// Shared by a listing's callbacks: where entries go and whether the server reported an error.
struct Collect {
    std::vector<PulseDevice>* out;
    bool failed = false;
};

template <typename Info>
void on_info(pa_context*, const Info* info, int eol, void* userdata) {
    auto* c = static_cast<Collect*>(userdata);
    // A negative eol only marks the failure here; the caller acts on it after the wait.
    if (eol < 0) {
        c->failed = true;
        return;
    }
    // Positive eol ends the list without an entry; a null description or name becomes an empty
    // string.
    if (eol > 0 || !info) return;
    c->out->push_back(
        PulseDevice{info->description ? info->description : "", info->name ? info->name : ""});
}

class LibPulseNames : public PulseNames {
  public:
    explicit LibPulseNames(std::shared_ptr<const PulseApi> api) : api_(std::move(api)) {}

    void list_sources(const std::string& client_name, std::vector<PulseDevice>& out) override {
        // Each listing opens a fresh connection, bounded by kListTimeout.
        PulseConnection conn(api_, client_name, kListTimeout);
        Collect c{&out};
        conn.wait(
            api_->pa_context_get_source_info_list(conn.context(), on_info<pa_source_info>, &c));
        // Entries gathered before an error stay in `out`; conn.fail() runs only after the wait has
        // finished.
        if (c.failed) conn.fail();
    }

    void list_sinks(const std::string& client_name, std::vector<PulseDevice>& out) override {
        PulseConnection conn(api_, client_name, kListTimeout);
        Collect c{&out};
        conn.wait(api_->pa_context_get_sink_info_list(conn.context(), on_info<pa_sink_info>, &c));
        if (c.failed) conn.fail();
    }

  private:
    std::shared_ptr<const PulseApi> api_;
};

}  // namespace

std::unique_ptr<PulseNames> make_libpulse_names() {
    auto api = PulseApi::load();
    // Null when the client library cannot be loaded.
    if (!api) return nullptr;
    return std::make_unique<LibPulseNames>(std::move(api));
}

}  // namespace hk::input
