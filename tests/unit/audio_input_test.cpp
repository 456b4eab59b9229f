/*
 * Tests AudioInput against fake audio and PulseAudio backends: listing devices, settling stored
 * device names and indices at start-up, opening the capture stream, reading frames through
 * CaptureFrameSource, switching devices, and opening the recorder's full-duplex stream. The
 * fixture wires a Runtime to a fake clock, a one-thread task pool, a capturing emitter and a
 * config file in a temporary directory, so settings changes can be read back from disk. make()
 * builds a fresh AudioInput whose exit_process hook only records the status. Most tests follow the
 * same order: configure settings, make(), setup_audio_devices(), then open, read or switch, and
 * check the backend's recorded opens, the environment and the captured log.
 */
#include "input/audio_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/task_pool.h"
#include "fakes/captured_log.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_clock.h"
#include "fakes/temp_dir.h"
#include "input/capture_frame_source.h"
#include "input/network_input.h"

namespace hk::input {
namespace {

using test::FakeDevice;
using test::FakeRead;
using Samples = std::vector<int16_t>;

// Keeps every emitted event name with its JSON payload; the mutex lets emits from other threads
// land while the test takes snapshots.
struct CapturingEmitter : app::Emitter {
    void emit(std::string_view event, std::string json) override {
        std::scoped_lock lock(mutex);
        events.emplace_back(std::string(event), std::move(json));
    }
    // Returns a copy, so callers can iterate without holding the lock.
    std::vector<std::pair<std::string, std::string>> all() {
        std::scoped_lock lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

// Sets or removes an environment variable for one test and puts it back.
class ScopedEnv {
public:
    // Saves the variable's current value (nullopt when unset) before applying the new one. name_
    // keeps only the pointer, so the name must outlive the object; the tests pass literals.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        set(value);
    }
    // Puts back the saved value, or unsets the variable if it was unset before, so later tests see
    // the environment unchanged.
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::optional<std::string>& v) {
        if (v) {
            ::setenv(name_, v->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

// Tells an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

class AudioInputTest : public ::testing::Test {
protected:
    // chunk = 4 makes every frame four samples. Each fake device is a name, its input channel
    // count and its output channel count: USB Audio is input-only, HDMI output-only, pulse and
    // default both. Pulse sources and sinks are description/name pairs; the sink described as
    // "Monitor of Null" is there to be left out of the outputs.
    void SetUp() override {
        rt.emitter = &emitter;
        rt.chunk = 4;
        dir.write("config.cfg", "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n");
        rt.settings.set_path(dir / "config.cfg");
        backend.devices = {{"USB Audio", 2, 0}, {"pulse", 32, 32}, {"default", 32, 32}, {"HDMI", 0, 8}};
        pulse.sources = {{"Built-in Mic", "alsa_input.mic"}, {"Monitor of Speakers", "speakers.monitor"}};
        pulse.sinks = {{"Speakers", "speakers"}, {"Monitor of Null", "null.monitor.sink"}};
    }

    // Replaces any earlier instance. Routing exit_process into exit_status lets a fatal start-up
    // path be checked without ending the test run.
    AudioInput& make(bool pulse_available = false) {
        rt.pulse_available = pulse_available;
        audio = std::make_unique<AudioInput>(rt, backend, &pulse);
        audio->exit_process = [this](int status) { exit_status = status; };
        return *audio;
    }

    template <typename F>
    void configure(F&& change) {
        rt.settings.update(std::forward<F>(change));
    }

    // Keeps only the payloads of "status_line" events, in emit order.
    std::vector<std::string> status_lines() {
        std::vector<std::string> out;
        for (auto& [event, json] : emitter.all()) {
            if (event == "status_line") out.push_back(json);
        }
        return out;
    }

    // Members are built in declaration order, so clock and pool exist before rt is constructed
    // from them. audio is destroyed before the backend, pulse names and log it uses.
    test::FakeClock clock;
    app::TaskPool pool{1};
    app::Runtime rt{clock, pool};
    test::FakeAudioBackend backend;
    test::FakePulseNames pulse;
    CapturingEmitter emitter;
    test::TempDir dir;
    test::CapturedLog log;
    std::unique_ptr<AudioInput> audio;
    // Stays empty until exit_process is called.
    std::optional<int> exit_status;
};

std::vector<std::string> names(const DeviceList& list) {
    std::vector<std::string> n;
    for (const auto& d : list) n.push_back(d.name);
    return n;
}

// ---- Enumeration ----------------------------------------------------------------

TEST_F(AudioInputTest, EnumerationSplitsDirectionsAndExpandsPulseNames) {
    // The fourth field marks a device whose info query fails. As the fifth entry it has index 4,
    // which the log line below names.
    backend.devices.push_back({"Broken", 2, 2, true});
    auto& a = make(true);
    // Pins that setup waits exactly 1.5 s on the fake clock.
    double before = clock.now();
    a.setup_audio_devices();
    EXPECT_DOUBLE_EQ(clock.now() - before, 1.5);

    const DeviceList& in = *a.input_devices();
    // With Pulse enabled, the "pulse" device is renamed "pulse - default" and each Pulse source is
    // added after the real devices as "pulse - <source name>" with the pulse device's id 1. The
    // monitor source counts as an input.
    EXPECT_EQ(names(in), (std::vector<std::string>{"USB Audio", "pulse - default", "default", "pulse - alsa_input.mic",
                                                   "pulse - speakers.monitor"}));
    EXPECT_EQ(in[1], (DeviceEntry{1, "pulse - default", std::nullopt, std::nullopt}));
    EXPECT_EQ(in[3], (DeviceEntry{1, "pulse - alsa_input.mic", "alsa_input.mic", std::nullopt}));
    // Monitor sources are inputs; sinks described as monitors are not outputs.
    const DeviceList& out = *a.output_devices();
    // HDMI appears only among outputs. The sink described as a monitor is dropped, and "speakers"
    // becomes "pulse - speakers" carrying a sink name instead of a source name.
    EXPECT_EQ(names(out), (std::vector<std::string>{"pulse - default", "default", "HDMI", "pulse - speakers"}));
    EXPECT_EQ(out[3], (DeviceEntry{1, "pulse - speakers", std::nullopt, "speakers"}));
    // Sources and sinks are each fetched through their own named client.
    EXPECT_EQ(pulse.clients, (std::vector<std::string>{"Harkwell-sources", "Harkwell-sinks"}));
    // The broken device is logged and left out of both lists rather than ending the scan.
    EXPECT_TRUE(log.contains("Failed to get info for device 4: [Errno -9999] Unanticipated host error"));
    EXPECT_TRUE(log.contains("    Input 3: {'id': 1, 'name': 'pulse - alsa_input.mic', 'pulse_source_name': 'alsa_input.mic'}"));
    EXPECT_TRUE(log.contains("PulseAudio device expansion enabled"));
}

// Without Pulse, names stay as the backend reports them and no client is opened. With Pulse
// enabled but failing, the rename still happens, no source entries are added, and both errors are
// logged.
TEST_F(AudioInputTest, EnumerationWithoutPulseKeepsTheDeviceNamesAndSurvivesAPulseFailure) {
    auto& a = make(false);
    a.setup_audio_devices();
    EXPECT_EQ(names(*a.input_devices()), (std::vector<std::string>{"USB Audio", "pulse", "default"}));
    EXPECT_TRUE(pulse.clients.empty());

    pulse.fail = true;
    auto& b = make(true);
    b.setup_audio_devices();
    EXPECT_EQ(names(*b.input_devices()), (std::vector<std::string>{"USB Audio", "pulse - default", "default"}));
    EXPECT_TRUE(log.contains("Error getting PulseAudio sources: Connection refused"));
    EXPECT_TRUE(log.contains("Error getting PulseAudio sinks: Connection refused"));
}

// Inserting a device at the front shifts every backend index up by one. The rescan must close the
// open stream, release the old backend context (one stays alive), and move the stored indices by
// name: default 2→3 and HDMI 3→4.
TEST_F(AudioInputTest, RescanClosesTheStreamAndMovesIndicesToTheNamedDevices) {
    configure([](app::Settings& s) {
        s.input_device_name = "default";
        s.input_device_index = 2;
        s.output_device_name = "HDMI";
        s.output_device_index = 3;
    });
    auto& a = make();
    a.setup_audio_devices();
    a.start_audio_stream_safe();
    backend.devices.insert(backend.devices.begin(), FakeDevice{"New USB", 1, 1});
    a.setup_audio_devices();
    EXPECT_FALSE(a.has_capture_stream());
    EXPECT_EQ(backend.contexts_alive(), 1);
    EXPECT_EQ(rt.settings.get()->input_device_index, 3);
    EXPECT_EQ(rt.settings.get()->output_device_index, 4);
    EXPECT_TRUE(log.contains("Updated device indices: input 2->3, output 3->4"));
}

// ---- Start-up resolution -------------------------------------------------------

TEST_F(AudioInputTest, StartupStoresTheNameOfADeviceFoundByIndex) {
    // The stored name is not in the list but index 2 is valid, so the name of device 2 ("default")
    // replaces it and is written to the config file.
    configure([](app::Settings& s) {
        s.input_device_name = "Gone Card";
        s.input_device_index = 2;
        s.output_device_name = "HDMI";
        s.output_device_index = 3;
    });
    make().resolve_devices_at_startup();
    auto s = rt.settings.get();
    EXPECT_EQ(s->input_device_name, "default");
    EXPECT_EQ(s->input_device_index, 2);
    EXPECT_TRUE(log.contains("Updating config with device names for future use"));
    std::string file = dir.read("config.cfg");
    EXPECT_NE(file.find("input_device_name = default"), std::string::npos) << file;
}

// An output-only device list leaves no input, so start-up switches to UDP input, clears both
// indices and writes "None" and the UDP flag to the file.
TEST_F(AudioInputTest, StartupWithoutDevicesFallsBackToNetworkInput) {
    backend.devices = {{"HDMI", 0, 8}};
    configure([](app::Settings& s) { s.input_device_name = "USB Audio"; });
    make().resolve_devices_at_startup();
    auto s = rt.settings.get();
    EXPECT_EQ(s->udp_audio_enabled, 1);
    EXPECT_FALSE(s->input_device_index.has_value());
    EXPECT_FALSE(s->output_device_index.has_value());
    EXPECT_TRUE(log.contains("Error getting input device: No input devices found"));
    EXPECT_TRUE(log.contains("Audio device error"));
    EXPECT_TRUE(log.contains(
        "Harkwell had trouble finding or accessing an audio device on your system.  Defaulting to network audio ingress."));
    EXPECT_TRUE(log.contains("Network audio ingress enabled from configuration (UDP/RTP input device)"));
    std::string file = dir.read("config.cfg");
    EXPECT_NE(file.find("input_device_index = None"), std::string::npos) << file;
    EXPECT_NE(file.find("udp_audio_enabled = 1"), std::string::npos) << file;
}

// With UDP input the input index is left empty and only the output name is resolved: HDMI is index
// 3.
TEST_F(AudioInputTest, StartupWithNetworkInputResolvesOnlyTheOutput) {
    configure([](app::Settings& s) {
        s.udp_audio_enabled = 1;
        s.input_device_name = "UDP Audio Input";
        s.output_device_name = "HDMI";
    });
    make().resolve_devices_at_startup();
    auto s = rt.settings.get();
    EXPECT_FALSE(s->input_device_index.has_value());
    EXPECT_EQ(s->input_device_name, "UDP Audio Input");
    EXPECT_EQ(s->output_device_index, 3);
    EXPECT_TRUE(log.contains("UDP Audio Input configured - skipping physical device resolution"));
    EXPECT_FALSE(log.contains("Updating config with device names"));
}

// ---- Opening the capture stream ---------------------------------------------------

TEST_F(AudioInputTest, OpenReResolvesIndicesBeyondTheDeviceCount) {
    // Both stored indices exceed the four devices.
    configure([](app::Settings& s) {
        s.input_device_name = "USB Audio";
        s.input_device_index = 9;
        s.output_device_name = "HDMI";
        s.output_device_index = 9;
        s.audio_channel = "left";
        s.audio_sample_rate = 8000;
    });
    auto& a = make();
    a.setup_audio_devices();
    // Setup has already moved the output to HDMI's index 3. Setting the input back to 9 makes the
    // open itself find it out of range and re-resolve "USB Audio" to 0.
    rt.settings.update([](app::Settings& s) { s.input_device_index = 9; });
    a.start_audio_stream_safe();
    auto open = backend.opens().back();
    EXPECT_EQ(open.params.input_device, 0);
    EXPECT_FALSE(open.params.output_device.has_value());  // input only
    // Two channels are opened because "left" has to be picked from a stereo stream.
    // frames_per_buffer follows rt.chunk.
    EXPECT_EQ(open.params.channels, 2);
    EXPECT_EQ(open.params.sample_rate, 8000);
    EXPECT_EQ(open.params.frames_per_buffer, 4u);
    EXPECT_TRUE(log.contains("Device indices out of range: input=9, output=3, total=4"));
    EXPECT_TRUE(log.contains("Refreshed device indices: input=0, output=3"));
}

// before is PULSE_SOURCE before the open; during is the value the backend saw while opening.
struct RoutingCase {
    const char* input_name;
    std::optional<std::string> before;
    std::optional<std::string> during;
};

// A Pulse source entry sets PULSE_SOURCE to its source name only for the open. "pulse - default"
// has no source name, so the variable is unset during the open even if it was set before. A
// non-Pulse input leaves it alone. The output always routes PULSE_SINK to "speakers" during the
// open, and both variables return to their earlier values afterwards.
TEST_F(AudioInputTest, PulseSourceHoldsTheSelectedSourceOnlyDuringTheOpen) {
    const RoutingCase cases[] = {
        {"pulse - alsa_input.mic", std::nullopt, "alsa_input.mic"},
        {"pulse - alsa_input.mic", "earlier", "alsa_input.mic"},
        {"pulse - default", std::nullopt, std::nullopt},
        {"pulse - default", "earlier", std::nullopt},
        {"USB Audio", "earlier", "earlier"},
    };
    auto& a = make(true);
    a.setup_audio_devices();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input_name);
        // Scoped per loop pass, so each case starts from its own before value.
        ScopedEnv source("PULSE_SOURCE", c.before);
        ScopedEnv sink("PULSE_SINK", std::nullopt);
        configure([&](app::Settings& s) {
            s.input_device_name = c.input_name;
            // Every "pulse - ..." entry shares device id 1.
            s.input_device_index = std::string(c.input_name) == "USB Audio" ? 0 : 1;
            s.output_device_name = "pulse - speakers";
            s.output_device_index = 1;
        });
        a.start_audio_stream_safe();
        auto open = backend.opens().back();
        EXPECT_EQ(open.pulse_source, c.during);
        EXPECT_EQ(open.pulse_sink, "speakers");
        EXPECT_EQ(env("PULSE_SOURCE"), c.before);
        EXPECT_EQ(env("PULSE_SINK"), std::nullopt);
    }
}

// The first open succeeds. Then device 1 fails to open and the format check fails too: the call
// throws AudioError but keeps the stream it already had, restores PULSE_SOURCE, and logs the
// attempted devices, the format parameters and the format-check error.
TEST_F(AudioInputTest, FailedOpenLogsTheAttemptKeepsThePreviousStreamAndRestoresRouting) {
    ScopedEnv source("PULSE_SOURCE", "earlier");
    configure([](app::Settings& s) {
        s.input_device_name = "pulse - alsa_input.mic";
        s.input_device_index = 1;
        s.output_device_name = "HDMI";
        s.output_device_index = 3;
    });
    auto& a = make(true);
    a.setup_audio_devices();
    a.start_audio_stream_safe();
    backend.failing_devices = {1};
    backend.format_supported = false;
    EXPECT_THROW(a.start_audio_stream_safe(), AudioError);
    EXPECT_TRUE(a.has_capture_stream());
    EXPECT_EQ(env("PULSE_SOURCE"), "earlier");
    EXPECT_TRUE(log.contains("Failed to open audio stream: [Errno -9985] Device unavailable"));
    EXPECT_TRUE(log.contains("Attempted settings: input_device=1 (pulse - alsa_input.mic), output_device=3 (HDMI)"));
    EXPECT_TRUE(log.contains("Format=8, channels=1, rate=11025, chunk=4"));
    EXPECT_TRUE(log.contains("Device does not support requested format: [Errno -9997] Invalid sample rate"));
}

// With no devices at all, start_audio_stream calls exit_process with status 0 after logging the
// critical message, instead of throwing.
TEST_F(AudioInputTest, StartupOpenFailureEndsTheProcessWithTheCriticalMessage) {
    backend.devices = {};
    auto& a = make();
    a.start_audio_stream();
    EXPECT_EQ(exit_status, 0);
    EXPECT_TRUE(log.contains("Error in start_audio_stream"));
    EXPECT_TRUE(log.contains(
        "CRITICAL - audio_input.cpp"));
    EXPECT_TRUE(log.contains(
        "Audio Device Error - Harkwell had trouble finding or accessing an audio device on your system.  You may need "
        "to plug a speaker and/or line input into your PC in order for the system to activate the audio device. "
        "Harkwell will now exit."));
}

// ---- The frame source, sound card --------------------------------------------------

struct RecordCase {
    const char* name;
    const char* channel;
    // Each FakeRead is either returned samples or a backend error code.
    std::vector<FakeRead> reads;
    Samples expected;
    // For cases that expect no log line, the test checks that no WARNING line was added.
    const char* log_line;     // nullptr: none expected
    const char* status_line;  // nullptr: none
    bool stream_kept;
};

// Each read asks for chunk = 4 frames. For "left" and "right", stereo samples are interleaved:
// {1,-1,2,-2,3,-3,4,-4} gives the even positions {1,2,3,4} or the odd ones {-1,-2,-3,-4}. A short
// read is counted in raw samples before the channel is picked (3/4, then left gives {1,2}). An
// empty read returns nothing and keeps the stream. A read error returns four zeros and drops the
// stream.
TEST_F(AudioInputTest, SoundCardFramesFollowTheReadOutcome) {
    const RecordCase cases[] = {
        {"normal", "mono", {Samples{1, 2, 3, 4}}, {1, 2, 3, 4}, nullptr, nullptr, true},
        {"left of stereo", "left", {Samples{1, -1, 2, -2, 3, -3, 4, -4}}, {1, 2, 3, 4}, nullptr, nullptr, true},
        {"right of stereo", "right", {Samples{1, -1, 2, -2, 3, -3, 4, -4}}, {-1, -2, -3, -4}, nullptr, nullptr, true},
        {"short", "mono", {Samples{7, 8}}, {7, 8}, "Audio stream returned incomplete data: 2/4 samples",
         R"({"message": "WARNING: Audio stream incomplete: 2/4 samples"})", true},
        {"short stereo counted before selection", "left", {Samples{1, -1, 2}}, {1, 2},
         "Audio stream returned incomplete data: 3/4 samples", R"({"message": "WARNING: Audio stream incomplete: 3/4 samples"})",
         true},
        {"empty", "mono", {Samples{}}, {}, "Audio stream returned empty data - device may be disconnected",
         R"({"message": "WARNING: Audio stream returned empty data"})", true},
        {"overflow", "mono", {-9981}, {0, 0, 0, 0}, "Audio stream OSError: [Errno -9981] Input overflowed - returning silence",
         R"({"message": "WARNING: Audio stream error - [Errno -9981] Input overflowed"})", false},
    };
    configure([](app::Settings& s) { s.input_device_index = 0; });
    auto& a = make();
    a.setup_audio_devices();
    NetworkInput network(rt);
    CaptureFrameSource source(rt, a, network);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so status_lines() shows only this case's events.
        emitter.events.clear();
        // Reopens the stream the overflow case dropped, so every case reads from an open stream.
        if (!a.has_capture_stream()) a.start_audio_stream_safe();
        int warnings_before = log.count("WARNING");
        backend.script_reads(c.reads);
        EXPECT_EQ(source.record(0.2, c.channel), c.expected);
        if (c.log_line) {
            EXPECT_TRUE(log.contains(c.log_line));
        } else {
            EXPECT_EQ(log.count("WARNING"), warnings_before);
        }
        EXPECT_EQ(status_lines(), c.status_line ? std::vector<std::string>{c.status_line} : std::vector<std::string>{});
        EXPECT_EQ(a.has_capture_stream(), c.stream_kept);
    }
}

// No stream is open yet, so the first record() tries to reopen one. While device 0 fails, that
// gives a chunk of silence and logs the failure, and restart() throws.
TEST_F(AudioInputTest, ADroppedStreamIsReopenedByTheNextFrameAndAFailedReopenGivesSilence) {
    configure([](app::Settings& s) { s.input_device_index = 0; });
    auto& a = make();
    a.setup_audio_devices();
    NetworkInput network(rt);
    CaptureFrameSource source(rt, a, network);
    EXPECT_TRUE(source.is_sound_card());

    backend.failing_devices = {0};
    EXPECT_EQ(source.record(0.2, "mono"), Samples(4, 0));
    EXPECT_TRUE(log.contains("Audio stream not available - restarting audio stream"));
    EXPECT_TRUE(log.contains("Failed to restart audio stream: [Errno -9985] Device unavailable"));
    EXPECT_THROW(source.restart(), AudioError);

    backend.failing_devices.clear();
    // Once the device works, the next frame reopens it. restart() then replaces the stream rather
    // than adding one, leaving exactly one open.
    EXPECT_EQ(source.record(0.2, "mono"), (Samples{1, 2, 3, 4}));
    EXPECT_TRUE(a.has_capture_stream());
    EXPECT_TRUE(source.restart());
    EXPECT_EQ(backend.streams_open(), 1);
}

// While a refresh is flagged, a frame is four zeros, with no open or read reaching the backend.
TEST_F(AudioInputTest, ARefreshInProgressGivesSilenceWithoutTouchingTheStream) {
    configure([](app::Settings& s) { s.input_device_index = 0; });
    auto& a = make();
    a.setup_audio_devices();
    NetworkInput network(rt);
    CaptureFrameSource source(rt, a, network);
    a.device_refresh_in_progress = true;
    EXPECT_EQ(source.record(0.2, "mono"), Samples(4, 0));
    EXPECT_EQ(backend.opens().size(), 0u);
    EXPECT_EQ(backend.reads_done(), 0);
}

// A switch from a web thread while the detection loop reads: no stream is ever
// closed under a running read.
TEST_F(AudioInputTest, ReadsAndDeviceSwitchesExcludeEachOther) {
    // The reader thread and the switch loop contend for the same capture stream.
    configure([](app::Settings& s) {
        s.input_device_name = "USB Audio";
        s.input_device_index = 0;
    });
    auto& a = make();
    a.setup_audio_devices();
    a.start_audio_stream_safe();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) a.record_sound_card(4, "mono");
    });
    // Switch until the reader has been reading all along (bounded, should it never start).
    for (int i = 0; (i < 30 || backend.reads_done() < 50) && i < 100000; ++i) {
        a.safe_device_switch("input", i % 2 ? "USB Audio" : "default");
    }
    done = true;
    reader.join();
    EXPECT_GE(backend.reads_done(), 50);
    // The fake records whether any stream was closed while a read on it was still running.
    EXPECT_FALSE(backend.closed_during_read());
}

// ---- Device switch ----------------------------------------------------------------

TEST_F(AudioInputTest, SwitchTestsTheDeviceOnItsOwnContextThenReopensOnIt) {
    // The switch advances the clock by 0.3 s. It opens the new device on a separate test context
    // with a 1024-frame buffer, then reopens the real stream on it, leaving one context and one
    // stream. Unlike an ordinary open, the switch leaves PULSE_SOURCE set afterwards.
    configure([](app::Settings& s) {
        s.input_device_name = "USB Audio";
        s.input_device_index = 0;
        s.output_device_name = "HDMI";
        s.output_device_index = 3;
    });
    auto& a = make(true);
    a.setup_audio_devices();
    a.start_audio_stream_safe();
    ScopedEnv source("PULSE_SOURCE", std::nullopt);
    double before = clock.now();
    EXPECT_TRUE(a.safe_device_switch("input", "pulse - alsa_input.mic"));
    EXPECT_NEAR(clock.now() - before, 0.3, 1e-6);
    auto opens = backend.opens();
    ASSERT_GE(opens.size(), 3u);
    auto test_open = opens[opens.size() - 2];
    EXPECT_TRUE(test_open.test_context);
    EXPECT_EQ(test_open.params.input_device, 1);
    EXPECT_EQ(test_open.params.frames_per_buffer, 1024u);
    EXPECT_EQ(opens.back().params.input_device, 1);
    EXPECT_FALSE(opens.back().test_context);
    EXPECT_EQ(backend.contexts_alive(), 1);
    EXPECT_EQ(backend.streams_open(), 1);
    EXPECT_EQ(rt.settings.get()->input_device_name, "pulse - alsa_input.mic");
    EXPECT_EQ(rt.settings.get()->input_device_index, 1);
    // The switch's routing lasts beyond the open.
    EXPECT_EQ(env("PULSE_SOURCE"), "alsa_input.mic");
    EXPECT_TRUE(log.contains("Successfully switched input device to: 'pulse - alsa_input.mic'"));

    // An output switch also reopens the capture stream, still on input 1.
    EXPECT_TRUE(a.safe_device_switch("output", "pulse - speakers"));
    EXPECT_EQ(rt.settings.get()->output_device_index, 1);
    EXPECT_EQ(backend.opens().back().params.input_device, 1);  // the capture stream is reopened
}

struct SwitchFailure {
    const char* name;
    const char* device;
    // Backend indices whose opens fail; 2 is "default".
    std::set<int> failing;
    const char* error;
};

// Whether the name is unknown or the device fails its test open, the exception carries that exact
// message. The settings keep USB Audio at index 0, and the stream is reopened on device 0 with the
// recovery logged.
TEST_F(AudioInputTest, AFailedSwitchRestoresAndReopensThePreviousDevice) {
    const SwitchFailure cases[] = {
        {"unknown name", "Nope", {}, "Device 'Nope' not found in device list"},
        {"failing test", "default", {2},
         "Device 'default' failed functionality test: [Errno -9985] Device unavailable"},
    };
    configure([](app::Settings& s) {
        s.input_device_name = "USB Audio";
        s.input_device_index = 0;
    });
    auto& a = make();
    a.setup_audio_devices();
    a.start_audio_stream_safe();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.failing_devices = c.failing;
        try {
            a.safe_device_switch("input", c.device);
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(rt.settings.get()->input_device_name, "USB Audio");
        EXPECT_EQ(rt.settings.get()->input_device_index, 0);
        EXPECT_TRUE(a.has_capture_stream());
        EXPECT_EQ(backend.opens().back().params.input_device, 0);
        EXPECT_TRUE(log.contains("Successfully recovered with previous input device"));
    }
}

// In UDP mode a switch succeeds without a test open or a reopen.
TEST_F(AudioInputTest, SwitchWithNetworkInputNeitherTestsNorOpens) {
    configure([](app::Settings& s) { s.udp_audio_enabled = 1; });
    auto& a = make();
    a.setup_audio_devices();
    EXPECT_TRUE(a.safe_device_switch("output", "HDMI"));
    EXPECT_EQ(backend.opens().size(), 0u);
    EXPECT_TRUE(log.contains("Skipping audio stream restart because UDP mode is selected"));
}

// No hook means no active alerts. A hook that throws also counts as none, rather than the
// exception passing to the caller.
TEST_F(AudioInputTest, ActiveAlertsComeFromTheHookAndFailuresCountAsNone) {
    auto& a = make();
    EXPECT_FALSE(a.has_active_alerts());
    a.set_active_alerts_hook([] { return true; });
    EXPECT_TRUE(a.has_active_alerts());
    a.set_active_alerts_hook([]() -> bool { throw std::runtime_error("list gone"); });
    EXPECT_FALSE(a.has_active_alerts());
}

// ---- The recorder's stream ---------------------------------------------------------

TEST_F(AudioInputTest, RecordingStreamIsFullDuplexOnTheReResolvedDevicesWithRouting) {
    // Both stored indices (7) are invalid, so the recorder's stream re-resolves both by name to 1.
    // It is full duplex and stereo because "right" is chosen. Pulse routing applies only during
    // the open: PULSE_SOURCE goes back to unset and PULSE_SINK to "kept".
    configure([](app::Settings& s) {
        s.input_device_name = "pulse - alsa_input.mic";
        s.input_device_index = 7;
        s.output_device_name = "pulse - speakers";
        s.output_device_index = 7;
        s.audio_channel = "right";
    });
    ScopedEnv source("PULSE_SOURCE", std::nullopt);
    ScopedEnv sink("PULSE_SINK", "kept");
    auto& a = make(true);
    a.setup_audio_devices();
    RecordingStream r = a.open_recording_stream();
    ASSERT_TRUE(r.stream);
    auto open = backend.opens().back();
    EXPECT_EQ(open.params.input_device, 1);
    EXPECT_EQ(open.params.output_device, 1);
    EXPECT_EQ(open.params.channels, 2);
    EXPECT_EQ(open.pulse_source, "alsa_input.mic");
    EXPECT_EQ(open.pulse_sink, "speakers");
    EXPECT_EQ(env("PULSE_SOURCE"), std::nullopt);
    EXPECT_EQ(env("PULSE_SINK"), "kept");
    // Four frames of two interleaved channels give 8 samples.
    EXPECT_EQ(r.stream->read(4).size(), 8u);

    // Nothing to resolve against: the cached indices, with a warning.
    backend.devices = {{"HDMI", 0, 8}};
    configure([](app::Settings& s) {
        s.input_device_index = 0;
        s.output_device_index = 0;
    });
    a.setup_audio_devices();
    RecordingStream cached = a.open_recording_stream();
    EXPECT_EQ(backend.opens().back().params.input_device, 0);
    EXPECT_TRUE(log.contains(
        "Alert recording: device re-resolve failed (No input devices found); using cached indices"));
}

}  // namespace
}  // namespace hk::input
