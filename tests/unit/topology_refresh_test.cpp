/*
 * Tests the audio topology refresh, which runs either directly or through a POST to
 * /api/refresh_devices, or from queued hotplug signals drained by
 * process_pending_audio_topology_refresh. A refresh rebuilds the device lists, reselects devices
 * by name and reopens the capture stream. The fixture wires a fake backend, clock, emitter and log
 * into one runtime. Before each test it opens a stream on the starting devices and registers the
 * route. The tests check the order of the logged steps, the HTTP answers, emitted events, silent
 * frames during a refresh, refusal or deferral while alerts are active, and the queue limit; a
 * last test checks the debounce timer alone.
 */
#include "input/topology_refresh.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/http_json.h"
#include "app/task_pool.h"
#include "fakes/captured_log.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_clock.h"
#include "fakes/recording_emitter.h"
#include "fakes/temp_dir.h"
#include "input/capture_frame_source.h"
#include "input/debounce.h"
#include "input/network_input.h"
#include "input/wire_hotplug.h"

namespace hk::input {
namespace {

// A fake clock that lets the test look around whenever the code under test sleeps.
class ProbingClock : public test::FakeClock {
  public:
    // Runs the probe before fake time advances, so the probe sees the state the code under test
    // holds while it waits.
    void sleep(double seconds) override {
        if (on_sleep) on_sleep(seconds);
        test::FakeClock::sleep(seconds);
    }
    // Empty unless a test sets it; tests reset it to nullptr afterwards so later sleeps run
    // without the probe.
    std::function<void(double)> on_sleep;
};

// Keeps list order, so comparisons check the order of the devices as well as which devices are
// present.
std::vector<std::string> names(const DeviceList& list) {
    std::vector<std::string> n;
    for (const auto& d : list) n.push_back(d.name);
    return n;
}

class TopologyRefreshTest : public ::testing::Test {
  protected:
    // Starts every test with one input, "USB Audio" at index 0, and one output, "Speakers" at
    // index 1, both selected by name and index. A capture stream is already open and the refresh
    // route is registered.
    void SetUp() override {
        rt.emitter = &emitter;
        // A chunk of 4 matches the four-sample frames the capture test expects: four zeros during
        // a refresh and {1, 2, 3, 4} after it.
        rt.chunk = 4;
        dir.write("config.cfg",
                  "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n");
        rt.settings.set_path(dir / "config.cfg");
        // With these entries the backend offers one input and one output device, as the BEFORE log
        // lines in the first test record.
        backend.devices = {{"USB Audio", 2, 0}, {"Speakers", 0, 2}};
        rt.settings.update([](app::Settings& s) {
            s.input_device_name = "USB Audio";
            s.input_device_index = 0;
            s.output_device_name = "Speakers";
            s.output_device_index = 1;
        });
        // The hook reads alerting each time it is called, so a test switches alerts on or off just
        // by setting that field.
        audio.set_active_alerts_hook([this] { return alerting; });
        audio.setup_audio_devices();
        audio.start_audio_stream_safe();
        register_refresh_devices_route(rt, refresh);
    }

    // A headset plugged in ahead of the others: every index moves.
    void plug_headset() { backend.devices.insert(backend.devices.begin(), {"USB Headset", 1, 2}); }

    // Sends the request through the runtime's route table as a client would. Every answer must be
    // HTTP 200, even a refusal or a failure, which differ only in the status field of the JSON
    // body.
    app::Json post_refresh() {
        app::HttpRequest req;
        req.method = "POST";
        req.path = "/api/refresh_devices";
        req.headers = {{"Content-Type", "application/json"}};
        req.body = "{}";
        app::HttpResponse r = rt.routes.dispatch(req);
        EXPECT_EQ(r.status, 200);
        return app::Json::parse(r.body);
    }

    // Counts the completion lines logged for one reason, such as "manual" or
    // "pulse_device_notification", which shows how many refreshes actually ran.
    int refreshes(const std::string& reason) {
        return log.count(fmt::format("Audio topology refresh completed ({})", reason));
    }

    // Members are built in declaration order, so the clock and pool exist before rt, and rt and
    // the backend exist before the audio input and refresh objects that take them.
    ProbingClock clock;
    app::TaskPool pool{1};
    app::Runtime rt{clock, pool};
    test::FakeAudioBackend backend;
    test::RecordingEmitter emitter;
    test::TempDir dir;
    test::CapturedLog log;
    AudioInput audio{rt, backend, nullptr};
    TopologyRefresh refresh{rt, audio};
    bool alerting = false;
};

// Putting the headset first moves USB Audio to input index 1 and Speakers to output index 2. The
// refresh must find both again by name and open the new stream on input 1.
TEST_F(TopologyRefreshTest, RefreshRebuildsTheListsReselectsByNameAndReopensTheStream) {
    plug_headset();
    const auto opens_before = backend.opens().size();
    const double started = clock.now();

    RefreshOutcome outcome = refresh.perform_audio_topology_refresh();

    EXPECT_TRUE(outcome.success);
    EXPECT_FALSE(outcome.error);
    EXPECT_NEAR(clock.now() - started, 1.6, 1e-6);  // the pause and the settle
    EXPECT_EQ(names(*audio.input_devices()),
              (std::vector<std::string>{"USB Headset", "USB Audio"}));
    EXPECT_EQ(rt.settings.get()->input_device_index, 1);
    EXPECT_EQ(rt.settings.get()->output_device_index, 2);
    ASSERT_EQ(backend.opens().size(), opens_before + 1);
    EXPECT_EQ(backend.opens().back().params.input_device, 1);
    EXPECT_TRUE(audio.has_capture_stream());
    EXPECT_FALSE(audio.device_refresh_in_progress);
    EXPECT_EQ(emitter.of("refresh_audio_device_ui"), (std::vector<std::string>{"{}"}));
    EXPECT_TRUE(emitter.of("status_line").empty());  // a manual refresh says so through its answer

    // Every step in order.
    const std::vector<std::string> expected = {
        "Audio topology refresh (manual): pausing main detection loop",
        "BEFORE refresh: 1 input, 1 output devices",
        "BEFORE input devices: ['USB Audio']",
        "BEFORE output devices: ['Speakers']",
        "AFTER refresh: 2 input, 2 output devices",
        "AFTER input devices: ['USB Headset', 'USB Audio']",
        "AFTER output devices: ['USB Headset', 'Speakers']",
        "Restarting audio stream with refreshed device list...",
        "Audio stream restarted successfully after device refresh",
        "Audio topology refresh completed (manual)",
        "Device refresh lock released \u2014 resuming main detection loop",
    };
    // Each line is searched for only after the end of the previous match, so a line that was
    // logged out of order is reported as missing.
    std::string text = log.text();
    std::size_t at = 0;
    for (const auto& line : expected) {
        std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        at = found + line.size();
    }
}

// The probe runs at each sleep inside the refresh. At that point the flag must be up, and a read
// from the capture source must give four zero samples.
TEST_F(TopologyRefreshTest, FramesReadDuringARefreshAreSilenceAndTheStreamIsLeftAlone) {
    NetworkInput network(rt);
    CaptureFrameSource source(rt, audio, network);
    const int reads_before = backend.reads_done();
    int probes = 0;
    clock.on_sleep = [&](double) {
        ++probes;
        EXPECT_TRUE(audio.device_refresh_in_progress);
        EXPECT_EQ(source.record(0.2, "mono"), (std::vector<int16_t>(4, 0)));
    };
    ASSERT_TRUE(refresh.perform_audio_topology_refresh().success);
    clock.on_sleep = nullptr;
    EXPECT_GE(probes, 2);  // the pause and the settle
    // No backend read happened during the refresh, so the silent frames came from the source
    // itself and not from the stream.
    EXPECT_EQ(backend.reads_done(), reads_before);
    // Once the flag is down, reads reach the backend again and return its frame.
    EXPECT_EQ(source.record(0.2, "mono"), (std::vector<int16_t>{1, 2, 3, 4}));
}

// With UDP audio enabled and the stream closed, the route still rebuilds the lists and reports
// their names and counts, but opens no stream.
TEST_F(TopologyRefreshTest, WithNetworkInputTheListsAreRebuiltButNoStreamIsOpened) {
    audio.close_capture_stream();
    rt.settings.update([](app::Settings& s) { s.udp_audio_enabled = 1; });
    plug_headset();
    const auto opens_before = backend.opens().size();

    app::Json answer = post_refresh();

    EXPECT_EQ(
        answer,
        (app::Json{{"status", "success"},
                   {"message", "Device refresh completed. Found 2 input and 2 output devices."},
                   {"input_devices", {"USB Headset", "USB Audio"}},
                   {"output_devices", {"USB Headset", "Speakers"}}}));
    EXPECT_EQ(backend.opens().size(), opens_before);
    EXPECT_FALSE(audio.has_capture_stream());
    EXPECT_TRUE(log.contains("Skipping audio stream restart because UDP mode is selected"));
    // Refreshes started by the route are logged under the reason api_refresh_devices.
    EXPECT_EQ(refreshes("api_refresh_devices"), 1);
}

TEST_F(TopologyRefreshTest, AFailedRefreshIsReportedAndLowersTheFlag) {
    // Marking device 0 as failing makes reopening the selected input fail, and the backend's error
    // text reaches both the answer and the log.
    backend.failing_devices = {0};  // the selected input can no longer be opened

    app::Json answer = post_refresh();

    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["message"], "Device refresh failed: [Errno -9985] Device unavailable")
        << answer.dump();
    EXPECT_FALSE(audio.device_refresh_in_progress);
    EXPECT_TRUE(log.contains(
        "Audio topology refresh failed (api_refresh_devices): [Errno -9985] Device unavailable"));
    EXPECT_TRUE(log.contains("Full exception details:"));
    EXPECT_TRUE(log.contains("Device refresh lock released"));
    // No UI refresh event is emitted on failure, only on success.
    EXPECT_TRUE(emitter.of("refresh_audio_device_ui").empty());
    // The lock was released: the next refresh runs.
    backend.failing_devices.clear();
    EXPECT_TRUE(refresh.perform_audio_topology_refresh().success);
}

// While alerts are active the route refuses the request before touching anything: the lists, the
// backend context count and the open stream all stay as they were.
TEST_F(TopologyRefreshTest, ARefreshRequestDuringAnAlertIsRefusedAndChangesNothing) {
    alerting = true;
    plug_headset();
    const int contexts = backend.contexts_created();

    app::Json answer = post_refresh();

    EXPECT_EQ(
        answer,
        (app::Json{
            {"status", "error"},
            {"message",
             "Cannot refresh audio devices while alerts are active. Please wait for all alerts "
             "to complete."},
            {"reason", "active_alerts"}}));
    EXPECT_TRUE(log.contains("Blocked device refresh request due to active alerts"));
    EXPECT_EQ(names(*audio.input_devices()), (std::vector<std::string>{"USB Audio"}));
    EXPECT_EQ(backend.contexts_created(), contexts);
    EXPECT_TRUE(audio.has_capture_stream());
}

TEST_F(TopologyRefreshTest, QueuedSignalsLeadToOneRefreshAndAStatusLine) {
    // Fills the queue to kQueueCapacity; one more signal is refused, and the refusal is logged
    // once.
    for (std::size_t i = 0; i < TopologyRefresh::kQueueCapacity; ++i) {
        EXPECT_TRUE(refresh.signal(pulse_hotplug_origin()));
    }
    EXPECT_FALSE(refresh.signal(pulse_hotplug_origin()));
    EXPECT_EQ(log.count("Audio topology refresh queue full; dropping hotplug signal"), 1);

    plug_headset();
    // Two passes run a single refresh for all the queued signals, so the second pass finds nothing
    // left to do.
    refresh.process_pending_audio_topology_refresh();
    refresh.process_pending_audio_topology_refresh();

    EXPECT_EQ(refreshes("pulse_device_notification"), 1);
    EXPECT_EQ(names(*audio.input_devices()),
              (std::vector<std::string>{"USB Headset", "USB Audio"}));
    EXPECT_EQ(
        emitter.of("status_line"),
        (std::vector<std::string>{R"({"message": "Audio devices refreshed (device change)."})"}));
    EXPECT_EQ(emitter.of("refresh_audio_device_ui").size(), 1u);

    // The Windows path names its own reason and line.
    refresh.signal(windows_hotplug_origin());
    refresh.process_pending_audio_topology_refresh();
    EXPECT_EQ(refreshes("windows_mmdevice_notification"), 1);
    EXPECT_EQ(emitter.of("status_line").back(),
              R"({"message": "Audio devices refreshed (Windows endpoint change)."})");
}

TEST_F(TopologyRefreshTest, AnAutomaticRefreshWaitsForTheAlertsToEndThenRunsOnce) {
    // While alerting, each pass logs a deferral and keeps the request pending. Five passes plus
    // one after a second signal give six deferrals, and only the context from setup exists.
    alerting = true;
    refresh.signal(pulse_hotplug_origin());
    for (int pass = 0; pass < 5; ++pass) refresh.process_pending_audio_topology_refresh();
    // Another device change while the alert still records: still one refresh.
    refresh.signal(pulse_hotplug_origin());
    refresh.process_pending_audio_topology_refresh();

    EXPECT_EQ(refreshes("pulse_device_notification"), 0);
    EXPECT_EQ(log.count("Deferring automatic audio topology refresh until active alerts complete"),
              6);
    EXPECT_EQ(backend.contexts_created(), 1);

    // Once the alerts end, the two pending signals lead to one refresh and one status line.
    alerting = false;
    refresh.process_pending_audio_topology_refresh();
    refresh.process_pending_audio_topology_refresh();
    EXPECT_EQ(refreshes("pulse_device_notification"), 1);
    EXPECT_EQ(emitter.of("status_line").size(), 1u);
}

TEST_F(TopologyRefreshTest, AFailedAutomaticRefreshIsNotRetriedUntilTheNextSignal) {
    // The failed refresh consumes its request: the second pass starts no new refresh, and with no
    // success no status line is posted.
    backend.failing_devices = {0};
    refresh.signal(pulse_hotplug_origin());
    refresh.process_pending_audio_topology_refresh();
    refresh.process_pending_audio_topology_refresh();
    EXPECT_EQ(
        log.count("Automatic audio topology refresh failed: [Errno -9985] Device unavailable"), 1);
    EXPECT_EQ(log.count("Audio topology refresh (pulse_device_notification): pausing"), 1);
    EXPECT_TRUE(emitter.of("status_line").empty());
}

TEST_F(TopologyRefreshTest, AnEmitFailureDoesNotFailTheRefresh) {
    // Each failed emit is logged with its event name, and the refresh still counts as completed
    // rather than failed.
    emitter.fail = true;
    refresh.signal(pulse_hotplug_origin());
    refresh.process_pending_audio_topology_refresh();
    EXPECT_EQ(refreshes("pulse_device_notification"), 1);
    EXPECT_TRUE(log.contains("Socket.IO refresh_audio_device_ui emit: client gone"));
    EXPECT_TRUE(log.contains("Socket.IO status_line emit after topology refresh: client gone"));
    EXPECT_FALSE(log.contains("Automatic audio topology refresh failed"));
}

// Events come at 0.0, 0.1 … 0.9 s, and each one moves the deadline to 0.45 s after itself, so the
// single firing comes at 0.9 + 0.45 = 1.35 s.
TEST(DebounceTest, ABurstFiresOnceAfterItsLastEvent) {
    Debounce d(0.45);
    EXPECT_FALSE(d.fire_if_due(0.0));
    int fired = 0;
    double fired_at = 0;
    // Ten notifications 0.1 s apart, the loop looking every 0.01 s.
    for (int tick = 0; tick <= 300; ++tick) {
        double now = tick * 0.01;
        if (tick % 10 == 0 && tick <= 90) d.event(now);
        // The 1e-9 nudge keeps floating-point error in tick * 0.01 from holding the firing back
        // past the tick that lands on the deadline.
        if (d.fire_if_due(now + 1e-9)) {
            ++fired;
            fired_at = now;
        }
    }
    EXPECT_EQ(fired, 1);
    EXPECT_NEAR(fired_at, 0.9 + 0.45, 1e-6);
    // After firing, no deadline remains, so the quiet ticks that follow never fire again.
    EXPECT_FALSE(d.deadline());

    d.event(5.0);
    // Cancel drops the pending deadline, so nothing fires even well after it would have passed.
    d.cancel();
    EXPECT_FALSE(d.fire_if_due(10.0));
}

}  // namespace
}  // namespace hk::input
