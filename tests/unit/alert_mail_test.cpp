/*
 * Runs an AlertManager end to end, with mail wired in through connect_alert_mail. A first tone
 * starts an alert; a second tone four seconds later is stacked onto it. The recording waits until
 * the test opens a gate. The test then checks the mails the recording sender received, with their
 * attachments and tag-filled texts, and the order and states of the events the runtime recorded.
 */
#include "detect/alert_mail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "deliver/alert_mailer.h"
#include "detect/template_tags.h"
#include "fakes/fake_clock.h"
#include "fakes/recording_event_sink.h"
#include "fakes/recording_mail_sender.h"
#include "fakes/temp_dir.h"

namespace hk::detect {
namespace {

// Speech from the first frame on, held back until the test opens the gate.
class GatedVoice : public AlertAudioSource {
public:
    GatedVoice(test::FakeClock& clock, std::shared_future<void> gate) : clock_(clock), gate_(std::move(gate)) {}
    // Each read blocks until the gate is set, then advances the fake clock by the chunk's length
    // at 11025 Hz, so recording time passes only in fake time. Every sample is 1000, which is
    // above the audio_threshold of 300 set below.
    std::vector<int16_t> read(int chunk) override {
        gate_.wait();
        clock_.advance(chunk / 11025.0);
        return std::vector<int16_t>(static_cast<size_t>(chunk), 1000);
    }
    bool is_network() const override { return true; }

private:
    test::FakeClock& clock_;
    std::shared_future<void> gate_;
};

// Runs the test in a directory of its own, as the program runs in its run directory.
struct InDirectory {
    // This changes the working directory of the whole process, not just one thread, until the
    // destructor puts it back.
    explicit InDirectory(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
    ~InDirectory() { std::filesystem::current_path(old); }
    // Member initialisers run before the constructor body, so old holds the directory from before
    // the change.
    std::filesystem::path old = std::filesystem::current_path();
};

TEST(AlertMail, NewAlertStackedToneAndHandOffSendTheirMails) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "audio");
    InDirectory in_dir(dir.path());

    test::FakeClock clock;
    test::RecordingMailSender sender;
    // The pool sits in an optional so the test can destroy it. That lets queued mail tasks finish
    // before the sender's calls are read.
    std::optional<app::TaskPool> pool{std::in_place};
    app::Runtime runtime(clock, *pool);
    app::Settings settings;
    settings.audio_threshold = 300;
    runtime.settings.set(settings);
    runtime.chunk = 2048;
    // With ffmpeg off no MP3 is made, so the recording mails attach the WAV, as the expected pairs
    // show.
    runtime.ffmpeg = 0;

    std::map<std::string, app::ToneRecord> tones;
    for (int i : {1, 2}) {
        app::ToneRecord r;
        r.description = "Station " + std::to_string(i);
        r.toneType = "abTone";
        r.recordSeconds = 2;
        r.emailSubject = "[d] at [t]";
        r.emailBody = "[mp3]";
        r.mp3Emails = "r" + std::to_string(i) + "@x.com";
        r.textEmails = "t" + std::to_string(i) + "@x.com";
        // The value "both" sends text mails before and after the recording, so each station
        // expects two text mails.
        r.textEmailSend = "both";
        tones[r.description] = r;
    }
    std::promise<void> open_gate;
    std::shared_future<void> gate = open_gate.get_future().share();

    AlertServices sv;
    sv.deactivate_tone = [](const std::string&) { return true; };
    sv.get_tone_record = [&](const std::string& d) { return std::optional(tones.at(d)); };
    sv.newest_frequency = [] { return 0.0; };
    sv.network_source_active = [] { return true; };
    // Both alerts read from GatedVoice sources that share the one gate, so neither can record
    // until it opens.
    sv.open_audio = [&](const std::string&, bool) { return std::make_unique<GatedVoice>(clock, gate); };
    deliver::AlertMailer mailer(runtime, sender, apply_email_template_tags);
    connect_alert_mail(sv, mailer);
    auto events = std::make_shared<test::RecordingEventSink>();
    runtime.events.add(events);
    {
        AlertManager manager(runtime, sv);
        const double t1 = clock.now();
        manager.handle_tone_detection(tones["Station 1"]);
        // The gate is still shut, so the first alert is still in progress when Station 2 is
        // detected four seconds later. That gives distinct times t1 and t2, and Station 2 is
        // stacked onto Station 1.
        clock.advance(4);
        const double t2 = clock.now();
        manager.handle_tone_detection(tones["Station 2"]);
        open_gate.set_value();
        ASSERT_TRUE(manager.wait_idle(60));
        // Destroying the pool lets every queued mail run before the sender's calls are read.
        pool.reset();

        const std::string base1 = deliver::audio_base_name("Station 1", t1);
        const std::string base2 = deliver::audio_base_name("Station 2", t2);
        auto calls = sender.calls();
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& c : calls) got.emplace_back(c.to, c.attach);
        std::sort(got.begin(), got.end());
        // got is sorted the same way, so sending order does not matter. Lists that passed through
        // the mailer's exclusion step end in a comma, as in the mailer tests.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"r1@x.com,", "./audio/" + base1 + ".wav"},
            {"r2@x.com,", "./audio/" + base2 + ".wav"},
            {"t1@x.com,", ""},  // before
            {"t1@x.com,", ""},  // after
            {"t2@x.com", ""},   // stacked: the list as written
            {"t2@x.com,", ""},  // after
        };
        EXPECT_EQ(got, expected);
        for (const auto& c : calls) {
            if (c.to == "r2@x.com,") {
                // The tags were filled in: [d] became the description and [t] the formatted alert
                // time. [mp3] became the base name plus .mp3, even with ffmpeg off.
                EXPECT_EQ(c.subject, "Station 2 at " + format_alert_time(t2));
                EXPECT_EQ(c.body, base2 + ".mp3");
            }
        }

        // The alert's events: each page, the stacking, the recording, and every
        // mail pending then sent, in time order along the alert's way.
        const app::PageKey p1{"Station 1", t1}, p2{"Station 2", t2};
        std::vector<std::string> chain;
        std::map<std::uint64_t, std::vector<std::string>> mails;
        std::multiset<std::string> kinds;
        double last = 0;
        // Delivery events are grouped by delivery_id. Every other event goes into chain, and their
        // times must never decrease.
        for (const auto& e : events->events()) {
            if (e.type == app::EventType::Delivery) {
                EXPECT_EQ(e.channel, "mail");
                EXPECT_TRUE(e.page == p1 || e.page == p2) << e.page.description;
                mails[e.delivery_id].push_back(e.state);
                if (e.state == "sent") kinds.insert(e.page.description + "|" + e.detail);
                continue;
            }
            chain.push_back(std::string(app::event_type_name(e.type)) + " " + e.page.description);
            EXPECT_GE(e.time, last) << chain.back();
            last = e.time;
            if (e.type == app::EventType::Detection) {
                EXPECT_EQ(e.tone_kind, "abTone");
            } else {
                // Every event other than a detection names Station 1's page as its alert,
                // including Station 2's stacking and the recording.
                EXPECT_EQ(e.alert, p1);
            }
        }
        EXPECT_EQ(chain, (std::vector<std::string>{"detection Station 1", "alert_started Station 1",
                                                   "detection Station 2", "page_stacked Station 2",
                                                   "recording_started Station 1",
                                                   "recording_ended Station 1"}));
        // Six deliveries match the six mails, and each went through pending then sent exactly
        // once.
        EXPECT_EQ(mails.size(), 6u);
        for (const auto& [id, states] : mails)
            EXPECT_EQ(states, (std::vector<std::string>{"pending", "sent"})) << id;
        // The sent event's detail gives each mail's kind, so each station shows one recording, one
        // text before and one text after.
        EXPECT_EQ(kinds, (std::multiset<std::string>{"Station 1|recording", "Station 1|text",
                                                     "Station 1|text before", "Station 2|recording",
                                                     "Station 2|text", "Station 2|text before"}));
    }
}

}  // namespace
}  // namespace hk::detect
