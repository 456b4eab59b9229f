/*
 * Checks NetworkInput, which builds, starts and stops a network audio source (raw UDP or RTP) from
 * the runtime settings. Also checks CaptureFrameSource, which serves the detection loop fixed
 * frames from the network source or the sound card. The fixture sets 8-sample frames, writes a
 * config file so settings changes are saved, and points raw input at a free loopback port. Time
 * moves only through the fake clock and FakeBlockWaiter, so waits are measured exactly. feed hands
 * samples straight to the source's datagram handler, so no socket traffic is needed.
 */
#include "input/network_input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/task_pool.h"
#include "fakes/captured_log.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_block_waiter.h"
#include "fakes/fake_clock.h"
#include "fakes/free_udp_port.h"
#include "fakes/temp_dir.h"
#include "input/audio_input.h"
#include "input/capture_frame_source.h"
#include "input/rtp_audio_source.h"
#include "input/udp_audio_source.h"

namespace hk::input {
namespace {

using Samples = std::vector<int16_t>;


class NetworkInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A chunk of 8 makes each full mono frame 8 samples long.
        rt.chunk = 8;
        dir.write("config.cfg", "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n");
        rt.settings.set_path(dir / "config.cfg");
        rt.settings.update([this](app::Settings& s) {
            s.udp_audio_enabled = 1;
            s.udp_audio_bind_address = "127.0.0.1";
            // A free port lets the real bind done by starting the source succeed without clashing
            // with other processes.
            s.udp_audio_port = test::free_udp_port();
        });
    }

    // Feeds samples into the current raw source as one datagram.
    void feed(const Samples& samples) {
        // The cast gives a raw UDP source. feed is used only while the source is raw.
        auto source = std::dynamic_pointer_cast<UDPAudioSource>(network.source());
        std::vector<uint8_t> bytes;
        // Each sample is encoded as 16-bit little-endian, low byte first. For example, -1 becomes
        // ff ff and 258 becomes 02 01.
        for (int16_t s : samples) {
            bytes.push_back(static_cast<uint8_t>(s & 0xff));
            bytes.push_back(static_cast<uint8_t>((s >> 8) & 0xff));
        }
        source->handle_datagram(bytes.data(), bytes.size());
    }

    test::FakeClock clock;
    app::TaskPool pool{1};
    app::Runtime rt{clock, pool};
    test::FakeBlockWaiter waiter{clock};
    test::FakeAudioBackend backend;
    test::TempDir dir;
    test::CapturedLog log;
    // network and audio are declared before frames because frames is built from references to
    // both.
    NetworkInput network{rt, waiter};
    AudioInput audio{rt, backend, nullptr};
    CaptureFrameSource frames{rt, audio, network};
};

struct PrepareCase {
    std::optional<std::string> configured;
    std::string device;
    long long rate;
    std::string protocol;
};

TEST_F(NetworkInputTest, PreparationSettlesTheNetworkDeviceNameAndRate) {
    // With no device or a sound-card name, the device becomes the raw "UDP Audio Input" and the
    // configured rate stays. Choosing RTP keeps the name and forces 8000 Hz. Preparation never
    // starts the source.
    const PrepareCase cases[] = {
        {std::nullopt, "UDP Audio Input", 11025, "raw"},
        {"USB Audio", "UDP Audio Input", 11025, "raw"},
        {"RTP via UDP", "RTP via UDP", 8000, "rtp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        rt.settings.update([&](app::Settings& s) {
            s.input_device_name = c.configured;
            s.audio_sample_rate = 11025;
        });
        network.prepare_network_source();
        ASSERT_TRUE(network.source());
        EXPECT_FALSE(network.source()->running());
        EXPECT_EQ(network.source()->protocol(), c.protocol);
        EXPECT_EQ(rt.settings.get()->input_device_name, c.device);
        EXPECT_EQ(rt.settings.get()->audio_sample_rate, c.rate);
        EXPECT_TRUE(log.contains("Network audio source configured: device=" + c.device));
    }
    // A zero rate with no device makes preparation fail. The source is cleared and network input
    // is switched off in the settings.
    rt.settings.update([](app::Settings& s) { s.audio_sample_rate = 0; s.input_device_name.reset(); });
    network.prepare_network_source();
    EXPECT_FALSE(network.source());
    EXPECT_EQ(rt.settings.get()->udp_audio_enabled, 0);
    EXPECT_TRUE(log.contains("Failed to initialize network audio source: invalid sample rate 0"));
}

TEST_F(NetworkInputTest, FramesComeFromTheMainSubscriptionOnlyWhileTheSourceIsActive) {
    EXPECT_FALSE(frames.is_sound_card());
    // Before any source exists, record returns a silent full frame.
    EXPECT_EQ(frames.record(0.2, "mono"), Samples(8, 0));  // no source yet
    network.prepare_network_source();
    network.start_for_detection_loop();
    EXPECT_TRUE(log.contains("UDP Audio Source started successfully"));
    // Running, nothing heard: silence after waiting one frame's time for it.
    const double frame_time = 8.0 / static_cast<double>(network.source()->sample_rate());
    double before = clock.now();
    EXPECT_EQ(frames.record(0.2, "mono"), Samples(8, 0));
    EXPECT_NEAR(clock.now() - before, frame_time, 1e-6);
    EXPECT_TRUE(frames.has_main_subscription());  // waiting for the first block
    EXPECT_TRUE(log.contains("Main thread subscribed to UDP audio stream"));

    // The block that makes the source active reaches the loop, read the
    // moment it arrives.
    waiter.during_next_wait = [this] { feed({1, 2}); };
    before = clock.now();
    EXPECT_EQ(frames.record(0.2, "mono"), (Samples{1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_GT(clock.now() - before, frame_time);           // then waited for the rest of the frame
    EXPECT_EQ(frames.record(0.2, "mono"), Samples(2, 0));  // the short silence block
    // Sixteen interleaved samples are queued. mono returns the first eight as they are. "right"
    // takes every second sample of the next eight, starting with the second, giving four.
    feed({1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8});
    EXPECT_EQ(frames.record(0.2, "mono"), (Samples{1, -1, 2, -2, 3, -3, 4, -4}));
    EXPECT_EQ(frames.record(0.2, "right"), (Samples{-5, -6, -7, -8}));
    EXPECT_EQ(frames.record(0.2, "left"), Samples(1, 0));
    // The only subscriber is the main subscription made by the first record.
    EXPECT_EQ(network.source()->get_stats().subscribers, 1);

    // The stream stopped: silence at a frame's pace again. A block left
    // queued from before does not end the wait (the loop would spin on it).
    clock.advance(2.0);
    feed({9, 9});
    clock.advance(2.0);
    before = clock.now();
    EXPECT_EQ(frames.record(0.2, "mono"), Samples(8, 0));
    EXPECT_NEAR(clock.now() - before, frame_time, 1e-6);
    waiter.during_next_wait = [this] { feed(Samples(8, 3)); };
    // The queued {9, 9} is returned first, once fresh data arrives during the wait, and is
    // followed by the new samples.
    EXPECT_EQ(frames.record(0.2, "mono"), (Samples{9, 9, 3, 3, 3, 3, 3, 3}));
}

TEST_F(NetworkInputTest, ARestartedSourceGetsANewMainSubscription) {
    network.prepare_network_source();
    network.start_for_detection_loop();
    // The first record after a start takes the first block, and only the second fed block is
    // checked. The same two-step pattern is repeated after the restart.
    feed(Samples(8, 1));
    frames.record(0.2, "mono");
    feed(Samples(8, 5));
    EXPECT_EQ(frames.record(0.2, "mono"), Samples(8, 5));
    auto old = network.source();

    // start_from_web replaces the running source with a new one and stops the old one. The main
    // subscription must move to the new source, so "subscribed" is logged twice.
    ActionResult r = network.start_from_web();
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.message, fmt::format("UDP audio source started on port {}", rt.settings.get()->udp_audio_port));
    EXPECT_NE(network.source(), old);
    EXPECT_FALSE(old->running());
    feed(Samples(8, 1));
    frames.record(0.2, "mono");
    feed(Samples(8, 9));
    EXPECT_EQ(frames.record(0.2, "mono"), Samples(8, 9));
    EXPECT_EQ(old->get_stats().subscribers, 0);
    EXPECT_EQ(network.source()->get_stats().subscribers, 1);
    EXPECT_EQ(log.count("Main thread subscribed to UDP audio stream"), 2);

    // Unsubscribing drops the count to 0. stop_at_shutdown stops the source but keeps the object,
    // so source() is still set.
    frames.unsubscribe_main();
    EXPECT_EQ(network.source()->get_stats().subscribers, 0);
    EXPECT_TRUE(log.contains("Main thread unsubscribed from UDP audio stream"));
    network.stop_at_shutdown();
    EXPECT_FALSE(network.source()->running());
}

TEST_F(NetworkInputTest, ControlAnswersForEveryState) {
    // A stop before any start reports "not running", unlike the later "already stopped" info
    // answer.
    EXPECT_EQ(network.stop_from_web().message, "UDP audio source not running");
    rt.settings.update([](app::Settings& s) {
        s.input_device_name = "RTP via UDP";
        s.rtp_console_port = test::free_udp_port();
        s.rtp_radio_port = 0;
        s.udp_audio_enabled = 0;
        s.audio_sample_rate = 44100;
    });
    // Starting RTP from the web switches network input on, forces 8000 Hz in place of 44100, and
    // saves the device name to config.cfg. A radio port of 0 is allowed while the console port is
    // set.
    ActionResult started = network.start_from_web();
    EXPECT_EQ(started.status, "success");
    EXPECT_EQ(started.message, fmt::format("RTP audio started (console={}, radio=0)", rt.settings.get()->rtp_console_port));
    EXPECT_EQ(rt.settings.get()->udp_audio_enabled, 1);
    EXPECT_EQ(rt.settings.get()->audio_sample_rate, 8000);
    EXPECT_NE(dir.read("config.cfg").find("input_device_name = RTP via UDP"), std::string::npos);

    ActionResult stopped = network.stop_from_web();
    EXPECT_EQ(stopped.status, "success");
    EXPECT_EQ(stopped.message, "UDP audio source stopped");
    ActionResult again = network.stop_from_web();
    EXPECT_EQ(again.status, "info");
    EXPECT_EQ(again.message, "UDP audio source already stopped");

    rt.settings.update([](app::Settings& s) { s.rtp_console_port = 0; });
    // With both RTP ports at 0, the start fails with an error, but udp_audio_enabled stays at 1.
    ActionResult failed = network.start_from_web();
    EXPECT_EQ(failed.status, "error");
    EXPECT_EQ(failed.message,
              "Failed to start UDP audio source: At least one RTP port (console or radio) must be configured");
    EXPECT_EQ(rt.settings.get()->udp_audio_enabled, 1);
}

// Start-up found no sound device and turned network input on after the
// network step had run: the loop's start makes the source and starts it.
TEST_F(NetworkInputTest, LoopStartCreatesTheSourceAFallBackLeftWithoutOne) {
    EXPECT_FALSE(network.source());
    // With no source prepared, start_source builds one from the settings and starts it.
    network.start_source();
    ASSERT_TRUE(network.source());
    EXPECT_TRUE(network.source()->running());
    EXPECT_TRUE(log.contains("Network audio source configured: device=UDP Audio Input"));

    rt.settings.update([](app::Settings& s) { s.audio_sample_rate = 0; });
    network.set_source(nullptr);
    // When a source cannot be built because the rate is 0, start_source throws instead of carrying
    // on without one.
    EXPECT_ANY_THROW(network.start_source());
}

// Receive threads of this process, by the name they give themselves.
int receive_threads() {
    // Counts this process's threads named "HKW-UDP-RX" by reading each thread's comm file under
    // /proc/self/task.
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "HKW-UDP-RX") ++n;
    }
    return n;
}

TEST_F(NetworkInputTest, OverlappingStartsAndStopsLeaveNoOrphanedReceiver) {
    // Other tests or the runtime may already own receive threads, so counts are compared with this
    // baseline.
    const int before = receive_threads();
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([this, t] {
            for (int i = 0; i < 15; ++i) {
                // Each caller stops on every fourth iteration, offset by t, so starts and stops
                // from different threads overlap.
                if ((i + t) % 4 == 3) {
                    network.stop_from_web();
                } else {
                    network.start_from_web();
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    network.start_from_web();
    // A thread names itself once it runs.
    for (int i = 0; i < 2000 && receive_threads() < before + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(receive_threads(), before + 1);
    network.stop_from_web();
    // The count is checked right after the stop with no polling, so the receiver must be gone by
    // the time stop_from_web returns.
    EXPECT_EQ(receive_threads(), before);
}

TEST_F(NetworkInputTest, AFailedStartAtLoopStartTurnsNetworkInputOff) {
    // 256 is not a valid IPv4 octet, so binding the source fails.
    rt.settings.update([](app::Settings& s) { s.udp_audio_bind_address = "256.1.1.1"; });
    network.prepare_network_source();
    network.start_for_detection_loop();
    // A failed start at loop start switches network input off, and frames then fall back to the
    // sound card.
    EXPECT_EQ(rt.settings.get()->udp_audio_enabled, 0);
    EXPECT_TRUE(log.contains("Failed to start UDP Audio Source: "));
    EXPECT_TRUE(frames.is_sound_card());
}

}  // namespace
}  // namespace hk::input
