/*
 * Checks the opener built by alert_audio_opener. While the network input has recently had a
 * datagram, the opener hands out a subscription to the UDP source. Once that input has gone quiet,
 * it opens a stream of its own on the audio backend, and that stream can play back.
 */
#include "detect/alert_audio_input.h"

#include <gtest/gtest.h>

#include "app/task_pool.h"
#include "fakes/captured_log.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_block_waiter.h"
#include "fakes/fake_clock.h"
#include "input/udp_audio_source.h"

namespace hk::detect {
namespace {

TEST(AlertAudioInput, ActiveNetworkInputGivesASubscriptionElseAnOwnStream) {
    test::FakeClock clock;
    test::FakeBlockWaiter waiter(clock);
    app::TaskPool pool(1);
    app::Runtime rt(clock, pool);
    rt.chunk = 4;
    test::FakeAudioBackend backend;
    backend.devices = {{"USB Audio", 2, 2}};
    test::CapturedLog log;
    input::AudioInput audio(rt, backend, nullptr);
    input::NetworkInput network(rt, waiter);
    rt.settings.update([](app::Settings& s) {
        s.udp_audio_enabled = 1;
        s.udp_audio_bind_address = "127.0.0.1";
        // Port 0 leaves the port choice to the system. The test feeds datagrams by hand through
        // handle_datagram, so it never needs to know the port.
        s.udp_audio_port = 0;
        s.input_device_index = 0;
        s.output_device_index = 0;
    });
    auto open = alert_audio_opener(rt, audio, network);
    auto active = network_source_activity(network);

    network.prepare_network_source();
    auto source = std::dynamic_pointer_cast<input::UDPAudioSource>(network.source());
    source->start();
    EXPECT_FALSE(active());
    // These eight bytes are four little-endian 16-bit samples, 1, 2, 3 and 4, which is what the
    // read below expects.
    std::vector<uint8_t> datagram = {1, 0, 2, 0, 3, 0, 4, 0};
    source->handle_datagram(datagram.data(), datagram.size());
    EXPECT_TRUE(active());
    {
        auto sub = open("Station 1", false);
        ASSERT_TRUE(sub->is_network());
        // A subscription to network audio cannot play back; only an own stream can.
        EXPECT_FALSE(sub->can_play());
        EXPECT_EQ(source->get_stats().subscribers, 1);
        // Feeds a datagram after subscribing, so the subscription has samples queued for the read.
        source->handle_datagram(datagram.data(), datagram.size());
        EXPECT_EQ(sub->read(4), (std::vector<int16_t>{1, 2, 3, 4}));
    }
    // The subscription went out of scope with its block, and dropping it took the source's
    // subscriber count back to 0.
    EXPECT_EQ(source->get_stats().subscribers, 0);

    clock.advance(2.0);  // network input on but silent: an own stream
    auto own = open("Station 1", true);
    EXPECT_FALSE(own->is_network());
    EXPECT_TRUE(own->can_play());
    // Playback was asked for, so the stream opens with output_device_index 0 from the settings.
    EXPECT_EQ(backend.opens().back().params.output_device, 0);
    EXPECT_TRUE(log.contains("Playback during record enabled for Station 1 (output: 0)"));
    own.reset();
    // Resetting the own stream must also close it on the backend.
    EXPECT_EQ(backend.streams_open(), 0);
    source->stop();
}

}  // namespace
}  // namespace hk::detect
