/*
 * Implements the in-memory sound library: create_context makes FakeContext objects, which list the
 * backend's devices under host API 0 and open FakeStream objects. Both keep a reference to the
 * backend and move its atomic counters as they are made, closed and destroyed, while scripted
 * reads and open records sit behind its mutex. A stream holds a shared pointer to its context, so
 * the context stays alive until its streams are gone.
 */
#include "fakes/fake_audio_backend.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace hk::test {

namespace {

// Returns nullopt when the variable is unset, else a copy of its value at call time.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

class FakeStream : public input::AudioStream {
public:
    FakeStream(FakeAudioBackend& backend, std::shared_ptr<input::AudioContext> ctx, int channels)
        : backend_(backend), ctx_(std::move(ctx)), channels_(channels) {
        ++backend_.streams_open_;
    }
    // Closing on destruction balances streams_open_ for streams never closed, and the closed_
    // check stops a second decrement.
    ~FakeStream() override { close(); }

    // Without a script it returns frames × channels samples counting up from 1, e.g. 2 frames on 2
    // channels give {1, 2, 3, 4}; an int entry throws AudioError with that code. reads_done_
    // counts both kinds of read but not reads refused on a closed stream.
    std::vector<int16_t> read(unsigned long frames) override {
        if (closed_) throw input::AudioError(-9988, "Stream is closed");
        reading_ = true;
        // Widen the window in which a wrongly unlocked close would overlap.
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        FakeRead next;
        bool scripted = false;
        {
            std::scoped_lock lock(backend_.mutex_);
            if (!backend_.reads_.empty()) {
                next = backend_.reads_.front();
                backend_.reads_.pop_front();
                scripted = true;
            }
        }
        ++backend_.reads_done_;
        reading_ = false;
        if (!scripted) {
            std::vector<int16_t> samples(frames * static_cast<unsigned long>(channels_));
            for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i + 1);
            return samples;
        }
        if (auto* code = std::get_if<int>(&next)) throw input::AudioError(*code, "Input overflowed");
        return std::get<std::vector<int16_t>>(next);
    }
    void write(const std::vector<int16_t>& samples) override { written_ += samples.size(); }
    void start() override { active_ = true; }
    void stop() override { active_ = false; }
    bool is_active() override { return active_; }
    void close() override {
        if (closed_) return;
        // A close while reading_ is set is what closed_during_read() reports.
        if (reading_) backend_.closed_during_read_ = true;
        closed_ = true;
        active_ = false;
        --backend_.streams_open_;
    }
    int channels() const override { return channels_; }

private:
    FakeAudioBackend& backend_;
    std::shared_ptr<input::AudioContext> ctx_;
    int channels_;
    std::atomic<bool> reading_{false};
    bool closed_ = false;
    bool active_ = true;
    std::size_t written_ = 0;
};

class FakeContext : public input::AudioContext, public std::enable_shared_from_this<FakeContext> {
public:
    explicit FakeContext(FakeAudioBackend& backend) : backend_(backend) { ++backend_.contexts_alive_; }
    ~FakeContext() override { --backend_.contexts_alive_; }

    // Entry i of other_apis is host API i + 1; an index past them throws from at().
    int host_api_count() override { return 1 + static_cast<int>(backend_.other_apis.size()); }
    input::HostApiInfo host_api_info(int api) override {
        if (api == 0) return {"ALSA", static_cast<int>(backend_.devices.size())};
        return backend_.other_apis.at(static_cast<std::size_t>(api - 1));
    }
    // Within API 0, position equals the global device index.
    input::DeviceInfo host_api_device_info(int api, int position) override {
        if (api != 0) throw input::AudioError(-9993, "Invalid host api");
        return device_info(position);
    }
    int device_count() override { return static_cast<int>(backend_.devices.size()); }
    input::DeviceInfo device_info(int index) override {
        if (index < 0 || index >= device_count()) throw input::AudioError(-9996, "Invalid device");
        const auto& d = backend_.devices[static_cast<std::size_t>(index)];
        // A device marked info_fails still counts and can still be opened; only this lookup
        // throws.
        if (d.info_fails) throw input::AudioError(-9999, "Unanticipated host error");
        return {d.name, d.inputs, d.outputs, 44100.0};
    }
    std::optional<int> default_device(bool input) override {
        return input ? backend_.default_input : backend_.default_output;
    }
    // Invalid indexes throw before anything is recorded, while opens on failing_devices are
    // recorded and then fail. test_context is true whenever more than one context is alive at the
    // open.
    std::unique_ptr<input::AudioStream> open_stream(const input::StreamParams& p) override {
        OpenRecord rec{p, env("PULSE_SOURCE"), env("PULSE_SINK"), false};
        for (auto dev : {p.input_device, p.output_device}) {
            if (dev && (*dev < 0 || *dev >= device_count())) throw input::AudioError(-9996, "Invalid device");
        }
        {
            std::scoped_lock lock(backend_.mutex_);
            rec.test_context = backend_.contexts_alive_ > 1;
            backend_.opens_.push_back(rec);
        }
        for (auto dev : {p.input_device, p.output_device}) {
            if (dev && backend_.failing_devices.count(*dev)) {
                throw input::AudioError(-9985, "Device unavailable");
            }
        }
        // shared_from_this needs shared_ptr ownership, which create_context provides.
        return std::make_unique<FakeStream>(backend_, shared_from_this(), p.channels);
    }
    std::string check_format_supported(const input::StreamParams&) override {
        if (!backend_.format_supported) throw input::AudioError(-9997, "Invalid sample rate");
        return "supported";
    }

private:
    FakeAudioBackend& backend_;
};

// Appends after reads still queued, so each call extends the script.
void FakeAudioBackend::script_reads(std::vector<FakeRead> reads) {
    std::scoped_lock lock(mutex_);
    for (auto& r : reads) reads_.push_back(std::move(r));
}

std::vector<OpenRecord> FakeAudioBackend::opens() const {
    std::scoped_lock lock(mutex_);
    return opens_;
}

std::shared_ptr<input::AudioContext> FakeAudioBackend::create_context() {
    ++contexts_created_;
    return std::make_shared<FakeContext>(*this);
}

// The client is recorded before the failure check, so clients lists failed calls too; sources are
// appended to what out already holds.
void FakePulseNames::list_sources(const std::string& client, std::vector<input::PulseDevice>& out) {
    clients.push_back(client);
    if (fail) throw std::runtime_error("Connection refused");
    out.insert(out.end(), sources.begin(), sources.end());
}

void FakePulseNames::list_sinks(const std::string& client, std::vector<input::PulseDevice>& out) {
    clients.push_back(client);
    if (fail) throw std::runtime_error("Connection refused");
    out.insert(out.end(), sinks.begin(), sinks.end());
}

}  // namespace hk::test
