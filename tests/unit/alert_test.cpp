#include "detect/alert.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "fakes/fake_clock.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"
#include "util/process.h"

namespace hk::detect {
namespace {

constexpr int kChunk = 2048;
constexpr double kFrameTime = 2048.0 / 11025.0;

// Frames from a script: frame n of this source is `level(n)` in every sample
// (marking the frame number into the first sample), and each read takes one
// frame time on the fake clock. Reads can be held at a gate.
class ScriptedSource : public AlertAudioSource {
public:
    struct Script {
        std::function<int16_t(int)> level;
        std::mutex mutex;
        std::condition_variable cv;
        int gate = -1;  // reads wait while n >= gate >= 0
        int reads = 0;
        std::vector<int> played;
    };

    ScriptedSource(std::shared_ptr<Script> script, test::FakeClock& clock, bool network)
        : script_(std::move(script)), clock_(clock), network_(network) {}

    std::vector<int16_t> read(int chunk) override {
        int n;
        {
            std::unique_lock lock(script_->mutex);
            n = script_->reads;
            script_->cv.wait(lock, [&] { return script_->gate < 0 || n < script_->gate; });
            ++script_->reads;
        }
        script_->cv.notify_all();
        clock_.advance(kFrameTime);
        std::vector<int16_t> frame(static_cast<size_t>(chunk), script_->level(n));
        frame[0] = static_cast<int16_t>(n % 30000);
        return frame;
    }
    bool is_network() const override { return network_; }
    bool can_play() const override { return !network_; }
    void play(const std::vector<int16_t>& f) override {
        std::scoped_lock lock(script_->mutex);
        script_->played.push_back(f[0]);
    }

private:
    std::shared_ptr<Script> script_;
    test::FakeClock& clock_;
    bool network_;
};

class AlertTest : public ::testing::Test {
protected:
    AlertTest() : runtime(clock, pool) {
        old_cwd = std::filesystem::current_path();
        std::filesystem::create_directories(dir / "audio");
        std::filesystem::current_path(dir.path());
        app::Settings s;
        s.audio_threshold = 300;
        s.mp3_bitrate = "32k";
        s.keep_wav = 1;
        runtime.settings.set(s);
        runtime.chunk = kChunk;
        runtime.ffmpeg = 0;
    }
    ~AlertTest() override { std::filesystem::current_path(old_cwd); }

    app::ToneRecord tone(const std::string& description) {
        app::ToneRecord r;
        r.description = description;
        r.toneType = "abTone";
        r.recordSeconds = 15;
        r.releaseTime = 0;
        r.ignoreAfter = 60;
        return r;
    }

    AlertServices services() {
        AlertServices sv;
        sv.deactivate_tone = [this](const std::string& d) {
            std::scoped_lock lock(mutex);
            deactivated.push_back(d);
            return true;
        };
        sv.get_tone_record = [this](const std::string& d) { return std::optional(tone(d)); };
        sv.reset_tones = [](double, const std::string&) {};
        sv.newest_frequency = [] { return 0.0; };
        sv.open_audio = [this](const std::string&, bool) {
            auto script = scripts.at(std::min<size_t>(opened++, scripts.size() - 1));
            return std::make_unique<ScriptedSource>(script, clock, network);
        };
        sv.run_shell = [this](const std::string& c) {
            std::scoped_lock lock(mutex);
            commands.push_back(c);
        };
        sv.send_emails_for_pager_group = [this](const PagerGroup& g, const app::ToneRecord&, const std::string& type,
                                                const std::string& mp3) {
            std::scoped_lock lock(mutex);
            delivered.push_back(g.description + "|" + type + "|" + mp3);
        };
        return sv;
    }

    std::shared_ptr<ScriptedSource::Script> script(std::function<int16_t(int)> level) {
        auto s = std::make_shared<ScriptedSource::Script>();
        s->level = std::move(level);
        scripts.push_back(s);
        return s;
    }

    // Samples of the kept WAV of a group, and how many frames that is.
    std::vector<int16_t> wav_of(const std::string& base) {
        for (const auto& e : std::filesystem::directory_iterator(dir / "audio")) {
            auto name = e.path().filename().string();
            if (name.starts_with(base) && name.ends_with(".wav")) {
                SF_INFO info{};
                SNDFILE* f = sf_open(e.path().c_str(), SFM_READ, &info);
                std::vector<int16_t> s(static_cast<size_t>(info.frames));
                sf_read_short(f, s.data(), info.frames);
                sf_close(f);
                return s;
            }
        }
        return {};
    }
    std::vector<std::string> audio_files() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir / "audio")) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
    std::filesystem::path old_cwd;
    test::FakeClock clock;
    app::TaskPool pool{2};
    app::Runtime runtime;
    bool network = false;
    std::vector<std::shared_ptr<ScriptedSource::Script>> scripts;
    std::atomic<size_t> opened{0};
    std::mutex mutex;
    std::vector<std::string> deactivated, commands, delivered;
};

// Voice (level 1000) from frame `from` on.
auto voice_from(int from) {
    return [from](int n) -> int16_t { return n >= from ? 1000 : 0; };
}

TEST_F(AlertTest, RecordingLengthsFollowTheFrameRules) {
    struct Case {
        const char* name;
        double release;
        double max_vox;
        std::function<int16_t(int)> level;
        size_t frames;
    };
    // Frame 0 is the voice that ends the wait; recording starts at frame 1.
    std::vector<Case> cases = {
        {"minimum only", 0, 60, voice_from(0), 81},
        {"release after voice", 3, 60, [](int n) -> int16_t { return n <= 81 ? 1000 : 0; }, 81 + 17},
        {"stuck carrier capped", 3, 60, voice_from(0), 323},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripts.clear();
        opened = 0;
        for (const auto& f : audio_files()) std::filesystem::remove(dir / "audio" / f);
        runtime.settings.update([&](app::Settings& s) { s.max_vox_extend_seconds = c.max_vox; });
        script(c.level);
        AlertManager manager(runtime, services());
        auto r = tone(std::string("Case ") + c.name);
        r.releaseTime = c.release;
        manager.handle_tone_detection(r);
        ASSERT_TRUE(manager.wait_idle(30));
        auto samples = wav_of("Case_");
        EXPECT_EQ(samples.size(), c.frames * kChunk);
        EXPECT_EQ(samples[0], 1);  // the frame that ended the voice wait is not recorded
        EXPECT_FALSE(manager.has_active_alerts());
        for (const auto& f : audio_files()) EXPECT_FALSE(f.starts_with("temp_recording_")) << f;
    }
}

TEST_F(AlertTest, StackingSharesOneRecordingAndRestartDropsEarlierAudio) {
    auto s = script(voice_from(0));
    {
        std::scoped_lock lock(s->mutex);
        s->gate = 10;  // recording holds after 10 frames
    }
    AlertManager manager(runtime, services());
    manager.handle_tone_detection(tone("Station 1"));
    {
        std::unique_lock lock(s->mutex);
        s->cv.wait(lock, [&] { return s->reads == 10; });
    }
    clock.advance(4.0 - 10 * kFrameTime);
    manager.handle_tone_detection(tone("Station 2"));  // 4 s later: stacks and restarts
    EXPECT_EQ(manager.alert_descriptions(), (std::vector<std::vector<std::string>>{{"Station 1", "Station 2"}}));
    {
        std::scoped_lock lock(s->mutex);
        s->gate = -1;
    }
    s->cv.notify_all();
    ASSERT_TRUE(manager.wait_idle(30));

    auto one = wav_of("Station_1_");
    auto two = wav_of("Station_2_");
    // After a restart the pass that saw the flag already counts: 80 frames.
    ASSERT_EQ(one.size(), 80u * kChunk);
    EXPECT_EQ(one, two);
    // Frames 0..9 came before the restart; the restart's voice wait took one more.
    EXPECT_GT(one[0], 10);
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(deactivated, (std::vector<std::string>{"Station 1", "Station 2"}));
}

TEST_F(AlertTest, PageTenSecondsAfterLatestGroupOpensSecondAlert) {
    auto s = script(voice_from(0));
    {
        std::scoped_lock lock(s->mutex);
        s->gate = 1;
    }
    AlertManager manager(runtime, services());
    manager.handle_tone_detection(tone("A"));
    clock.advance(8);
    manager.handle_tone_detection(tone("B"));  // 8 s after A: stacks
    clock.advance(8);
    manager.handle_tone_detection(tone("C"));  // 16 s after A, 8 s after B: still stacks
    clock.advance(10);
    manager.handle_tone_detection(tone("D"));  // 10 s after the latest: new alert
    EXPECT_EQ(manager.alert_descriptions(),
              (std::vector<std::vector<std::string>>{{"A", "B", "C"}, {"D"}}));
    {
        std::scoped_lock lock(s->mutex);
        s->gate = -1;
    }
    s->cv.notify_all();
    ASSERT_TRUE(manager.wait_idle(30));
    EXPECT_FALSE(manager.has_active_alerts());
}

TEST_F(AlertTest, RedundantAbortLeavesNoFilesAndLeavesTheList) {
    // The recording holds at its first frame until the delayed check has run,
    // so the check always comes while the recording is in progress.
    auto s = script(voice_from(0));
    s->gate = 1;
    auto sv = services();
    std::vector<std::pair<double, std::string>> resets;
    sv.redundancy = [] { return RedundancySettings{true, 20.0, "track.txt"}; };
    // The delayed check finds the page in the primary's tracking file.
    sv.delayed_redundancy_check = [s](const PagerGroup&, std::shared_ptr<Alert> alert) {
        alert->redundant_abort_requested = true;
        {
            std::scoped_lock lock(s->mutex);
            s->gate = -1;
        }
        s->cv.notify_all();
    };
    sv.reset_tones = [&](double seconds, const std::string& d) {
        std::scoped_lock lock(mutex);
        resets.emplace_back(seconds, d);
    };
    AlertManager manager(runtime, sv);
    manager.handle_tone_detection(tone("Station 1"));
    ASSERT_TRUE(manager.wait_idle(30));
    // ignoreAfter 60 minus the 20 s delay, besides the normal reactivation.
    EXPECT_NE(std::find(resets.begin(), resets.end(), std::make_pair(40.0, std::string("Station 1"))),
              resets.end());
    EXPECT_FALSE(manager.has_active_alerts());
    EXPECT_TRUE(audio_files().empty());
    EXPECT_TRUE(delivered.empty());
}

TEST_F(AlertTest, PlaybackTokenGoesToTheFirstAlertOnly) {
    auto first = script(voice_from(0));
    auto second = script(voice_from(0));
    first->gate = 3;
    second->gate = 3;
    AlertManager manager(runtime, services());
    auto a = tone("A");
    a.playbackDuringRecord = 1;
    auto b = tone("B");
    b.playbackDuringRecord = 1;
    manager.handle_tone_detection(a);
    {
        std::unique_lock lock(first->mutex);
        first->cv.wait(lock, [&] { return first->reads == 3; });
    }
    clock.advance(11);
    manager.handle_tone_detection(b);
    {
        std::unique_lock lock(second->mutex);
        second->cv.wait(lock, [&] { return second->reads == 3; });
    }
    for (auto& s : {second, first}) {
        std::scoped_lock lock(s->mutex);
        s->gate = 40;
    }
    second->cv.notify_all();
    {
        std::unique_lock lock(second->mutex);
        second->cv.wait(lock, [&] { return second->reads == 40; });
    }
    EXPECT_TRUE(second->played.empty());  // A holds the token
    for (auto& s : {first, second}) {
        std::scoped_lock lock(s->mutex);
        s->gate = -1;
    }
    first->cv.notify_all();
    second->cv.notify_all();
    ASSERT_TRUE(manager.wait_idle(30));
    EXPECT_FALSE(first->played.empty());
}

TEST_F(AlertTest, AlertCommandGetsCleanedTagsAndUnknownToneIsLight) {
    script(voice_from(0));
    AlertManager manager(runtime, services());
    auto r = tone("Bad`name;x");
    r.alertCommand = "notify '[d]' [wav]";
    manager.handle_tone_detection(r);
    auto u = tone("UNKNOWN_LONG_1500Hz");
    u.unknown_tone = true;
    u.alertCommand.clear();
    clock.advance(1);
    manager.handle_tone_detection(u);
    ASSERT_TRUE(manager.wait_idle(30));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].starts_with("notify 'Bad_name_x' ./audio/Bad_name_x_")) << commands[0];
    EXPECT_EQ(deactivated, std::vector<std::string>{"Bad`name;x"});
}

TEST_F(AlertTest, PostAlertCommandPerGroupThenOneUploadInGroupOrder) {
    auto s = script(voice_from(0));
    auto sv = services();
    // Commands come from each group's current record, not the detected copy.
    sv.get_tone_record = [this](const std::string& d) -> std::optional<app::ToneRecord> {
        if (d.starts_with("UNKNOWN_")) return std::nullopt;
        auto r = tone(d);
        if (d == "Station $1") r.postEmailCommand = "save [mp3] '[d]' \"[t]\" [wav]";
        if (d == "Zel group") r.postEmailCommand = "None";
        return r;
    };
    std::vector<std::string> uploaded;
    int uploads = 0;
    sv.upload_files = [&](const std::vector<PagerGroup>&, const std::vector<std::string>& paths) {
        std::scoped_lock lock(mutex);
        uploaded = paths;
        ++uploads;
    };
    // The recording holds at its first frame until all three pages are in: its
    // reads move the clock, and they must not close the 10 s window first.
    {
        std::scoped_lock lock(s->mutex);
        s->gate = 1;
    }
    AlertManager manager(runtime, sv);
    manager.handle_tone_detection(tone("Station $1"));
    clock.advance(1);
    manager.handle_tone_detection(tone("Zel group"));
    auto u = tone("UNKNOWN_LONG_1500Hz");
    u.unknown_tone = true;
    clock.advance(1);
    manager.handle_tone_detection(u);
    EXPECT_EQ(manager.alert_descriptions(),
              (std::vector<std::vector<std::string>>{
                  {"Station $1", "Zel group", "UNKNOWN_LONG_1500Hz"}}));
    {
        std::scoped_lock lock(s->mutex);
        s->gate = -1;
    }
    s->cv.notify_all();
    ASSERT_TRUE(manager.wait_idle(30));

    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].starts_with("save ./audio/Station__1_")) << commands[0];
    EXPECT_NE(commands[0].find(".mp3 'Station _1' \""), std::string::npos) << commands[0];
    EXPECT_TRUE(commands[0].ends_with(".wav")) << commands[0];
    ASSERT_EQ(uploads, 1);
    ASSERT_EQ(uploaded.size(), 3u);
    EXPECT_TRUE(uploaded[0].starts_with("./audio/Station_$1_"));  // the file itself, not a shell text
    EXPECT_TRUE(uploaded[1].starts_with("./audio/Zel_group_"));
    EXPECT_TRUE(uploaded[2].starts_with("./audio/UNKNOWN_LONG_1500Hz_"));
    for (const auto& p : uploaded) EXPECT_TRUE(p.ends_with(".mp3")) << p;
}

// Zel pre-alerts (of the first and of a stacked page) and post-alert commands
// are deliveries on record, each with its outcome.
TEST_F(AlertTest, PreAlertsAndPostAlertCommandsPublishTheirOutcome) {
    struct Case {
        std::function<std::string()> answer;
        std::string state;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {[] { return std::string("731"); }, "sent", ""},
        {[] { return std::string("0"); }, "failed", "no pre-alert id returned"},
        {[]() -> std::string { throw std::runtime_error("HTTP 502"); }, "failed", "HTTP 502"},
    };
    runtime.settings.update([](app::Settings& s) { s.zel_api_key = "KEY"; });
    auto events = std::make_shared<test::RecordingEventSink>();
    runtime.events.add(events);
    for (const auto& c : cases) {
        script(voice_from(0));
        const size_t before = events->events().size();
        auto sv = services();
        sv.zel_prealert = [&c](const std::string&, const std::string&, double) {
            return c.answer();
        };
        sv.get_tone_record = [this](const std::string& d) {
            auto r = tone(d);
            if (d == "Station 1") r.postEmailCommand = "true";
            return std::optional(r);
        };
        AlertManager manager(runtime, sv);
        auto first = tone("Station 1");
        first.zelToneId = "z1";
        manager.handle_tone_detection(first);
        clock.advance(2);
        auto second = tone("Station 2");
        second.zelToneId = "z2";
        manager.handle_tone_detection(second);
        ASSERT_TRUE(manager.wait_idle(30));

        std::map<std::string, app::Event> outcomes;
        auto all = events->events();
        for (size_t i = before; i < all.size(); ++i) {
            if (all[i].type == app::EventType::Delivery) {
                outcomes[all[i].page.description + "|" + all[i].channel] = all[i];
            }
        }
        ASSERT_EQ(outcomes.size(), 3u);
        for (const char* d : {"Station 1", "Station 2"}) {
            const auto& e = outcomes[std::string(d) + "|zel_prealert"];
            EXPECT_EQ(e.state, c.state) << d;
            EXPECT_EQ(e.reason, c.reason) << d;
        }
        EXPECT_EQ(outcomes["Station 1|command"].state, "sent");
    }
}

// Once the hand-off has taken its groups, a page within 10 s would get no
// recording and no delivery there: it opens an alert of its own.
TEST_F(AlertTest, PageDuringTheHandOffOpensItsOwnAlert) {
    script(voice_from(0));
    auto sv = services();
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool in_hand_off = false, released = false;
    auto deliver = sv.send_emails_for_pager_group;
    sv.send_emails_for_pager_group = [&](const PagerGroup& g, const app::ToneRecord& r,
                                         const std::string& type, const std::string& mp3) {
        if (g.description == "A") {
            std::unique_lock lock(gate_mutex);
            in_hand_off = true;
            gate_cv.notify_all();
            gate_cv.wait(lock, [&] { return released; });
        }
        deliver(g, r, type, mp3);
    };
    AlertManager manager(runtime, sv);
    auto short_page = [this](const std::string& d) {
        auto r = tone(d);
        r.recordSeconds = 2;  // 11 frames: the hand-off begins about 2 s after the page
        return r;
    };
    manager.handle_tone_detection(short_page("A"));
    {
        std::unique_lock lock(gate_mutex);
        gate_cv.wait(lock, [&] { return in_hand_off; });
    }
    manager.handle_tone_detection(short_page("B"));  // within 10 s of A
    EXPECT_EQ(manager.alert_descriptions(), (std::vector<std::vector<std::string>>{{"A"}, {"B"}}));
    {
        std::scoped_lock lock(gate_mutex);
        released = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(manager.wait_idle(30));
    std::sort(delivered.begin(), delivered.end());
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_TRUE(delivered[0].starts_with("A|after|./audio/A_")) << delivered[0];
    EXPECT_TRUE(delivered[1].starts_with("B|after|./audio/B_")) << delivered[1];
    EXPECT_EQ(wav_of("B_").size(), 11u * kChunk);
}

// A carrier that lasts is reported again every 5 s as the same unknown tone.
// The reports stack into its alert without starting the recording over, so
// the recording holds the whole tone and ends by its own rules.
TEST_F(AlertTest, SteadyUnknownToneIsRecordedOnceAndNotRestarted) {
    constexpr double kToneLeft = 84.0;  // of a 90 s tone, first reported after 6 s
    const int last_loud = static_cast<int>(kToneLeft / kFrameTime);
    // Loud above the frame-number mark in the first sample (below 30000).
    auto s = script([last_loud](int n) -> int16_t { return n < last_loud ? 31000 : 0; });
    runtime.settings.update([](app::Settings& x) {
        x.max_vox_extend_seconds = 120;
        x.audio_threshold = 30500;
    });
    AlertManager manager(runtime, services());
    app::ToneRecord u;
    u.description = "UNKNOWN_LONG_1500Hz";
    u.unknown_tone = true;
    u.longTone = 1500;
    u.recordSeconds = 15;
    u.releaseTime = 3;
    u.recordDelay = 0.5;
    u.ignoreAfter = -1;
    auto frame_of = [](int report) { return static_cast<int>(report * 5.0 / kFrameTime); };
    s->gate = frame_of(1);
    manager.handle_tone_detection(u);
    for (int report = 1; report * 5.0 < kToneLeft; ++report) {
        {
            std::unique_lock lock(s->mutex);
            s->cv.wait(lock, [&] { return s->reads == frame_of(report); });
        }
        manager.handle_tone_detection(u);
        EXPECT_EQ(manager.alert_descriptions().size(), 1u);
        {
            std::scoped_lock lock(s->mutex);
            s->gate = (report + 1) * 5.0 < kToneLeft ? frame_of(report + 1) : -1;
        }
        s->cv.notify_all();
    }
    ASSERT_TRUE(manager.wait_idle(30));
    EXPECT_EQ(opened.load(), 1u);
    // Recording from the frame after the record delay and the voice wait to
    // the release time after the tone.
    const auto samples = wav_of("UNKNOWN_LONG_1500Hz_");
    const int record_delay_frames = 3;
    EXPECT_EQ(samples.size(),
              static_cast<size_t>(last_loud - record_delay_frames - 1 + 17) * kChunk);
    EXPECT_EQ(samples[0], record_delay_frames + 1);
    EXPECT_FALSE(manager.has_active_alerts());
}

// An encoder that hangs is stopped at a limit that grows with the recording;
// the alert ends and delivers what there is: the WAV, and no half-written MP3.
TEST_F(AlertTest, HungEncoderIsStoppedAndTheAlertStillDelivers) {
    script(voice_from(0));
    runtime.ffmpeg = 1;
    auto sv = services();
    std::vector<double> limits;
    sv.run_and_wait = [&](const std::vector<std::string>& argv, double limit) {
        limits.push_back(limit);
        std::ofstream(argv.back()) << "half an MP3";
        return util::kTimedOut;
    };
    AlertManager manager(runtime, sv);
    manager.handle_tone_detection(tone("Station 1"));
    ASSERT_TRUE(manager.wait_idle(30));
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_DOUBLE_EQ(limits[0], ffmpeg_time_limit(81 * kFrameTime));
    EXPECT_GT(ffmpeg_time_limit(81 * kFrameTime), 2 * 81 * kFrameTime);
    auto files = audio_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("Station_1_") && files[0].ends_with(".wav")) << files[0];
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].starts_with("Station 1|after|./audio/Station_1_")) << delivered[0];
    EXPECT_FALSE(manager.has_active_alerts());
}

}  // namespace
}  // namespace hk::detect
