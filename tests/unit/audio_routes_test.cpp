/*
 * Exercises the audio device routes through the HTTP route table: each request is a JSON POST
 * dispatched synchronously, and the checks read the JSON reply, the captured log, the saved config
 * file and the fake backend. The fixture writes a config, points settings at it, gives the backend
 * two devices and registers the routes. One test shows that an active-alerts hook blocks device
 * changes in both directions. The other shows that choosing a sound device stops the UDP network
 * source, opens capture and persists the choice, while a failed switch leaves the file untouched.
 */
#include "web/audio_routes.h"

#include <gtest/gtest.h>

#include "app/http_json.h"
#include "app/task_pool.h"
#include "fakes/captured_log.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_block_waiter.h"
#include "fakes/fake_clock.h"
#include "fakes/temp_dir.h"

namespace hk::web {
namespace {

class AudioRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("config.cfg", "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n");
        rt.settings.set_path(dir / "config.cfg");
        rt.chunk = 4;
        backend.devices = {{"USB Audio", 2, 2}, {"Speakers", 0, 2}};
        audio.setup_audio_devices();
        register_audio_routes(rt, audio, network);
    }

    // Wraps the value in a {"value": ...} JSON body and expects HTTP 200 even when the route
    // refuses, because refusals and failures come back as a status field inside the body.
    app::Json post(const std::string& path, const std::string& value) {
        app::HttpRequest req;
        req.method = "POST";
        req.path = path;
        req.headers = {{"Content-Type", "application/json"}};
        req.body = app::Json{{"value", value}}.dump();
        app::HttpResponse r = rt.routes.dispatch(req);
        EXPECT_EQ(r.status, 200);
        return app::Json::parse(r.body);
    }

    // Members are built in declaration order, so clock and pool exist before the waiter and
    // runtime that take them, and backend and runtime exist before the audio and network inputs.
    test::FakeClock clock;
    test::FakeBlockWaiter waiter{clock};
    app::TaskPool pool{1};
    app::Runtime rt{clock, pool};
    test::FakeAudioBackend backend;
    test::TempDir dir;
    test::CapturedLog log;
    input::AudioInput audio{rt, backend, nullptr};
    input::NetworkInput network{rt, waiter};
};

TEST_F(AudioRoutesTest, DeviceChangesAreRefusedWhileAnAlertIsInProgress) {
    bool alerting = true;
    audio.set_active_alerts_hook([&] { return alerting; });
    for (const char* type : {"input", "output"}) {
        SCOPED_TRACE(type);
        app::Json answer = post(fmt::format("/api/audio_{}_device", type), "Speakers");
        EXPECT_EQ(answer, (app::Json{{"status", "error"},
                                     {"message", fmt::format("Cannot change audio {} device while alerts are active. "
                                                             "Please wait for all alerts to complete.",
                                                             type)},
                                     {"reason", "active_alerts"}}));
        EXPECT_TRUE(log.contains(fmt::format("Blocked audio {} device change to 'Speakers' due to active alerts", type)));
    }
    // Choosing the network input is refused as well, and the refusal neither enables UDP in
    // settings nor opens any backend stream.
    EXPECT_TRUE(post("/api/audio_input_device", "RTP via UDP").contains("reason"));
    EXPECT_EQ(rt.settings.get()->udp_audio_enabled, 0);
    EXPECT_EQ(backend.opens().size(), 0u);
}

TEST_F(AudioRoutesTest, ChoosingASoundDeviceLeavesNetworkInputAndSavesTheChoice) {
    rt.settings.update([](app::Settings& s) {
        s.udp_audio_enabled = 1;
        s.udp_audio_bind_address = "127.0.0.1";
        s.udp_audio_port = 0;
    });
    network.prepare_network_source();
    network.source()->start();
    EXPECT_EQ(post("/api/audio_input_device", "USB Audio"), (app::Json{{"status", "success"}}));
    EXPECT_EQ(rt.settings.get()->udp_audio_enabled, 0);
    EXPECT_FALSE(network.source()->running());
    EXPECT_TRUE(audio.has_capture_stream());
    EXPECT_TRUE(log.contains("Disabling UDP audio to switch to physical device"));
    std::string config = dir.read("config.cfg");
    EXPECT_NE(config.find("input_device_name = USB Audio"), std::string::npos) << config;
    EXPECT_NE(config.find("udp_audio_enabled = 0"), std::string::npos);

    // A failed switch answers the failure and saves nothing more.
    backend.failing_devices = {1};
    // Index 1 in backend.devices is Speakers, so this switch fails its functionality test; the
    // reply nests the backend's own error text inside the route's message.
    app::Json failed = post("/api/audio_output_device", "Speakers");
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["message"],
              "Failed to switch to device 'Speakers': Device 'Speakers' failed functionality test: [Errno -9985] "
              "Device unavailable");
    EXPECT_EQ(dir.read("config.cfg"), config);
}

}  // namespace
}  // namespace hk::web
