// Capture through the real sound library. These run only when
// tests/integration/test_audio_devices.py starts them with a private ALSA
// configuration (HK_REAL_ALSA_FILE) or a private PulseAudio server
// (HK_REAL_PULSE); otherwise they are skipped.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>

#include "app/clock.h"
#include "app/startup.h"
#include "app/task_pool.h"
#include "fakes/captured_log.h"
#include "input/audio_input.h"
#include "input/capture_frame_source.h"
#include "input/network_input.h"

namespace hk::input {
namespace {

using Samples = std::vector<int16_t>;

// The samples of the ALSA test file: a pattern no device would invent.
int16_t file_sample(long long i) { return static_cast<int16_t>((i * 7) % 20001 - 10000); }

Samples file_samples(long long from, long long count, long long step = 1) {
    Samples s;
    for (long long i = 0; i < count; ++i) s.push_back(file_sample(from + i * step));
    return s;
}

std::vector<std::string> names(const DeviceList& list) {
    std::vector<std::string> n;
    for (const auto& d : list) n.push_back(d.name);
    return n;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Dominant frequency by zero crossings; the level is the peak.
double crossing_frequency(const Samples& s, double rate) {
    int crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    }
    return crossings / 2.0 * rate / static_cast<double>(s.size());
}

// Share of the frame's energy at `freq` (Goertzel).
double tone_share(const Samples& s, double freq, double rate) {
    double coeff = 2 * std::cos(2 * M_PI * freq / rate), s1 = 0, s2 = 0, energy = 0;
    for (int16_t v : s) {
        double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += static_cast<double>(v) * v;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return energy > 0 ? 2 * power / (static_cast<double>(s.size()) * energy) : 0;
}

int peak(const Samples& s) {
    int p = 0;
    for (int16_t v : s) p = std::max(p, std::abs(static_cast<int>(v)));
    return p;
}

class RealAudio : public ::testing::Test {
protected:
    void configure(const std::string& input, const std::string& output, const std::string& channel, int chunk,
                   long long rate = 11025) {
        rt.chunk = chunk;
        rt.settings.update([&](app::Settings& s) {
            s.input_device_name = input;
            s.output_device_name = output;
            s.audio_channel = channel;
            s.audio_sample_rate = rate;
        });
        auto in = audio.get_configured_audio_device_index(input, std::nullopt, "input");
        auto out = audio.get_configured_audio_device_index(output, std::nullopt, "output");
        rt.settings.update([&](app::Settings& s) {
            s.input_device_index = in.index;
            s.output_device_index = out.index;
        });
    }

    app::SystemClock clock;
    app::TaskPool pool{1};
    app::Runtime rt{clock, pool};
    std::unique_ptr<AudioBackend> backend = make_portaudio_backend();
    std::unique_ptr<PulseNames> pulse = make_libpulse_names();
    test::CapturedLog log;
    AudioInput audio{rt, *backend, pulse.get()};
    NetworkInput network{rt};
    CaptureFrameSource frames{rt, audio, network};
};

class RealAlsaFile : public RealAudio {
protected:
    void SetUp() override {
        if (!std::getenv("HK_REAL_ALSA_FILE")) GTEST_SKIP() << "needs the ALSA file devices of the integration test";
        audio.setup_audio_devices();
    }
};

TEST_F(RealAlsaFile, CapturesTheFileFrameByFrameInEveryChannelLayout) {
    auto inputs = names(*audio.input_devices());
    ASSERT_TRUE(has(inputs, "hkfile")) << testing::PrintToString(inputs);
    ASSERT_TRUE(has(names(*audio.output_devices()), "hkfile"));

    configure("hkfile", "hkfile", "mono", 1024);
    audio.start_audio_stream_safe();
    EXPECT_EQ(frames.record(0.2, "mono"), file_samples(0, 1024));
    EXPECT_EQ(frames.record(0.2, "mono"), file_samples(1024, 1024));

    // Two channels: each open starts the file again, frames interleave left, right.
    configure("hkfile", "hkfile", "left", 1024);
    ASSERT_TRUE(frames.restart());
    EXPECT_EQ(frames.record(0.2, "left"), file_samples(0, 1024, 2));
    EXPECT_EQ(frames.record(0.2, "right"), file_samples(2049, 1024, 2));
    EXPECT_FALSE(log.contains("WARNING"));
}

TEST_F(RealAlsaFile, SwitchTestsTheDeviceAndRecoversFromAFailingOne) {
    configure("hkfile", "hkfile", "mono", 1024);
    audio.start_audio_stream_safe();
    EXPECT_TRUE(audio.safe_device_switch("input", "hkfile2"));
    EXPECT_TRUE(log.contains("Device functionality test passed for 'hkfile2'"));
    EXPECT_EQ(frames.record(0.2, "mono"), file_samples(0, 1024, 3));

    // A device unplugged since the listing (its file gone) fails its test;
    // hkfile2 is reopened.
    const char* unplug = std::getenv("HK_REAL_ALSA_UNPLUG");
    ASSERT_NE(unplug, nullptr);
    ASSERT_TRUE(has(names(*audio.input_devices()), "hkunplug"));
    std::remove(unplug);
    EXPECT_THROW(audio.safe_device_switch("input", "hkunplug"), std::runtime_error);
    EXPECT_TRUE(log.contains("Device 'hkunplug' failed functionality test"));
    EXPECT_EQ(rt.settings.get()->input_device_name, "hkfile2");
    EXPECT_TRUE(log.contains("Successfully recovered with previous input device"));
    EXPECT_EQ(frames.record(0.2, "mono"), file_samples(0, 1024, 3));
}

class RealPulse : public RealAudio {
protected:
    void SetUp() override {
        if (!std::getenv("HK_REAL_PULSE")) GTEST_SKIP() << "needs the PulseAudio server of the integration test";
        rt.pulse_available = app::load_pulse_library() && pulse != nullptr;
        ASSERT_TRUE(rt.pulse_available);
        audio.setup_audio_devices();
    }
};

TEST_F(RealPulse, ListsPulseObjectsAndCapturesTheMonitorThroughRouting) {
    auto inputs = names(*audio.input_devices());
    auto outputs = names(*audio.output_devices());
    EXPECT_TRUE(has(inputs, "pulse - default")) << testing::PrintToString(inputs);
    EXPECT_TRUE(has(inputs, "pulse - testsink.monitor"));
    EXPECT_TRUE(has(outputs, "pulse - testsink")) << testing::PrintToString(outputs);
    EXPECT_FALSE(has(outputs, "pulse - testsink.monitor"));
    EXPECT_FALSE(has(inputs, "pulse"));

    ::unsetenv("PULSE_SOURCE");
    configure("pulse - testsink.monitor", "pulse - testsink", "mono", 2048);
    audio.start_audio_stream_safe();
    EXPECT_EQ(std::getenv("PULSE_SOURCE"), nullptr);
    EXPECT_TRUE(log.contains("Set PULSE_SOURCE to: testsink.monitor"));
    // paplay plays a 1000 Hz tone into testsink for the whole test.
    bool heard = false;
    for (int i = 0; i < 60 && !heard; ++i) {
        Samples frame = frames.record(0.2, "mono");
        ASSERT_EQ(frame.size(), 2048u);
        heard = peak(frame) > 2000 && std::abs(crossing_frequency(frame, 11025) - 1000) < 30;
    }
    EXPECT_TRUE(heard);
    audio.shutdown();
}

// Playback streams on the named sink, as the PulseAudio server lists them.
int streams_on_sink(const std::string& sink) {
    auto lines = [](const std::string& what) {
        std::vector<std::string> out;
        FILE* p = ::popen(("pactl list short " + what).c_str(), "r");
        if (!p) return out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out.emplace_back(buf);
        ::pclose(p);
        return out;
    };
    std::string index;
    for (const auto& l : lines("sinks")) {
        std::istringstream in(l);
        std::string idx, name;
        in >> idx >> name;
        if (name == sink) index = idx;
    }
    int n = 0;
    for (const auto& l : lines("sink-inputs")) {
        std::istringstream in(l);
        std::string id, on;
        in >> id >> on;
        n += on == index;
    }
    return n;
}

// The recorder's stream takes its input from the selected source and plays to
// the selected sink: its input hears testsink (paplay's 1000 Hz) and PulseAudio
// shows its playback on duplexsink.
TEST_F(RealPulse, FullDuplexStreamIsRoutedToTheSelectedSourceAndSink) {
    configure("pulse - testsink.monitor", "pulse - duplexsink", "mono", 1024, 8000);
    RecordingStream r = audio.open_recording_stream();
    ASSERT_TRUE(r.stream);
    bool heard_source = false;
    for (int i = 0; i < 60 && !heard_source; ++i) {
        Samples in = r.stream->read(1024);
        heard_source = peak(in) > 2000 && tone_share(in, 1000, 8000) > 0.5;
    }
    EXPECT_TRUE(heard_source);

    // Its output side plays into duplexsink: PulseAudio lists a playback
    // stream on that sink while the stream is open, and none after.
    EXPECT_EQ(streams_on_sink("duplexsink"), 1);
    r.stream->write(Samples(1024, 0));
    r.stream->close();
    EXPECT_EQ(streams_on_sink("duplexsink"), 0);
}

}  // namespace
}  // namespace hk::input
