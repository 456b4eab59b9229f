#pragma once

// A sound library in memory: host API 0 with the devices a test lists, streams
// whose reads follow a script, and a record of every open with the PulseAudio
// routing variables as they were at that moment.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "input/audio_backend.h"
#include "input/pulse_names.h"

namespace hk::test {

struct FakeDevice {
    std::string name;
    int inputs = 0;
    int outputs = 0;
    bool info_fails = false;
};

struct OpenRecord {
    input::StreamParams params;
    std::optional<std::string> pulse_source;  // PULSE_SOURCE during the open
    std::optional<std::string> pulse_sink;
    bool test_context = false;  // opened on a context other than the first live one
};

// A read's outcome: samples, or the library error code it fails with.
using FakeRead = std::variant<std::vector<int16_t>, int>;

class FakeAudioBackend : public input::AudioBackend {
public:
    std::vector<FakeDevice> devices;
    std::vector<input::HostApiInfo> other_apis;  // after host API 0
    std::set<int> failing_devices;               // opens on these fail
    bool format_supported = true;
    std::optional<int> default_input;
    std::optional<int> default_output;

    // Reads in order, across streams; when empty a read gives frames ×
    // channels samples counting up from 1.
    void script_reads(std::vector<FakeRead> reads);

    std::vector<OpenRecord> opens() const;
    int contexts_created() const { return contexts_created_.load(); }
    int contexts_alive() const { return contexts_alive_.load(); }
    int streams_open() const { return streams_open_.load(); }
    int reads_done() const { return reads_done_.load(); }
    // True when a stream was closed while one of its reads was running.
    bool closed_during_read() const { return closed_during_read_.load(); }

    std::shared_ptr<input::AudioContext> create_context() override;

private:
    friend class FakeContext;
    friend class FakeStream;

    mutable std::mutex mutex_;  // guards reads_ and opens_
    std::deque<FakeRead> reads_;
    std::vector<OpenRecord> opens_;
    std::atomic<int> contexts_created_{0};
    std::atomic<int> contexts_alive_{0};
    std::atomic<int> streams_open_{0};
    std::atomic<int> reads_done_{0};
    std::atomic<bool> closed_during_read_{false};
};

// PulseAudio names from lists, or a failure.
class FakePulseNames : public input::PulseNames {
public:
    std::vector<input::PulseDevice> sources;
    std::vector<input::PulseDevice> sinks;
    bool fail = false;
    std::vector<std::string> clients;  // client names used

    void list_sources(const std::string& client, std::vector<input::PulseDevice>& out) override;
    void list_sinks(const std::string& client, std::vector<input::PulseDevice>& out) override;
};

}  // namespace hk::test
