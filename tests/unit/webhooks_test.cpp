/*
 * Tests webhook delivery. webhook_post turns one config and one event into an optional HTTP post
 * whose body and headers depend on the format, and it returns nothing for events that format
 * skips. The tests also cover tone-set filtering, reading and writing Webhook sections in an INI
 * file, and config validation. WebhookSink's retries are driven by a ScriptedPoster that replays
 * canned answers against a fake clock.
 */
#include "deliver/webhooks.h"

#include <gtest/gtest.h>

#include <deque>

#include "app/http_json.h"
#include "app/runtime.h"
#include "fakes/fake_clock.h"
#include "fakes/recording_event_sink.h"
#include "util/ini_file.h"

namespace hk::deliver {
namespace {

using app::Event;
using app::EventType;
using app::Json;

// Fixed base time; pages are stamped at T0 and events one second later.
constexpr double T0 = 1'700'000'000.0;

// The page and the alert share the description and T0, so format and filter checks see consistent
// identities.
Event event(EventType type, const std::string& description) {
    Event e;
    e.type = type;
    e.time = T0 + 1;
    e.page = {description, T0};
    e.alert = {description, T0};
    return e;
}

// An audio-file event marked as mp3, which is what supplies the recording link.
Event mp3_ready(const std::string& description, const std::string& file) {
    Event e = event(EventType::AudioFile, description);
    e.path = file;
    e.detail = "mp3";
    return e;
}

// The URL carries a path token and a query so the sink test can show the target drops them.
WebhookConfig hook(const std::string& format, const std::string& tone_sets = "") {
    WebhookConfig h;
    h.name = "Webhook1";
    h.url = "https://hooks.example.org/t/secret-token?x=1";
    h.format = format;
    h.tone_sets = tone_sets;
    return h;
}

TEST(Webhooks, EachFormatSendsItsBodyAtItsMoments) {
    const std::string base = "http://station:8080";
    const Event page = event(EventType::AlertStarted, "Station 1");
    const Event recording = mp3_ready("Station 1", "Station 1_2023.mp3");
    const Event detection = event(EventType::Detection, "Station 1");

    // json: every event, as JSON.
    auto json = webhook_post(hook("json"), detection, base, "Hall 1");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->content_type, "application/json");
    Json body = Json::parse(json->body);
    EXPECT_EQ(body["event"], "detection");
    EXPECT_EQ(body["description"], "Station 1");
    EXPECT_EQ(body["page_time"], T0);
    EXPECT_EQ(body["instance_id"], "Hall 1");
    // The space in the file name is percent-encoded, and the link is the base plus /audio/.
    EXPECT_EQ(Json::parse(webhook_post(hook("json"), recording, base, "")->body)["recording_url"],
              "http://station:8080/audio/Station%201_2023.mp3");

    // push and chat: only when a page is heard and when its recording is ready.
    for (const char* format : {"push", "chat"}) {
        // Neither a detection nor a recording ending produces a push or chat post.
        EXPECT_FALSE(webhook_post(hook(format), detection, base, "")) << format;
        EXPECT_FALSE(
            webhook_post(hook(format), event(EventType::RecordingEnded, "Station 1"), base, ""))
            << format;
    }
    auto push = webhook_post(hook("push"), page, base, "");
    ASSERT_TRUE(push);
    EXPECT_EQ(push->content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(push->body.starts_with("Station 1 page received at ")) << push->body;
    const std::vector<std::pair<std::string, std::string>> page_headers = {
        {"Title", "Station 1 page"},
        {"Priority", "high"},
        {"Click", "http://station:8080/history.html"}};
    // Headers come in this order: title, priority, then a click link to the history page.
    EXPECT_EQ(push->headers, page_headers);
    auto push_recording = webhook_post(hook("push"), recording, base, "");
    ASSERT_TRUE(push_recording);
    // For a ready recording, the last header's link points at the audio file instead.
    EXPECT_EQ(push_recording->headers.back(),
              (std::pair<std::string, std::string>{
                  "Click", "http://station:8080/audio/Station%201_2023.mp3"}));

    auto chat = webhook_post(hook("chat"), recording, base, "");
    ASSERT_TRUE(chat);
    Json content = Json::parse(chat->body);
    // A chat body is a single content field whose text ends with the recording link on its own
    // line.
    ASSERT_EQ(content.size(), 1u);
    EXPECT_TRUE(content["content"].get<std::string>().ends_with(
        "\nhttp://station:8080/audio/Station%201_2023.mp3"));

    // A webhook's own outcome is never posted again.
    Event own = event(EventType::Delivery, "Station 1");
    own.channel = "webhook";
    // A delivery event from the webhook channel gets no post, so an outcome cannot trigger another
    // post.
    EXPECT_FALSE(webhook_post(hook("json"), own, base, ""));
    // A description with a line break cannot split a header.
    auto odd =
        webhook_post(hook("push"), event(EventType::PageStacked, "A\r\nX-Evil: 1"), base, "");
    // CR and LF each become a space, which leaves two spaces. Stacked pages also post for push.
    EXPECT_EQ(odd->headers.front().second, "A  X-Evil: 1 page");
}

// An empty list, or one holding only commas and blanks, accepts everything. Names are trimmed and
// must match exactly, so "Station 1" does not accept "Station 10" or unknown-tone names.
TEST(Webhooks, ToneSetFilter) {
    struct Case {
        std::string tone_sets;
        std::string description;
        bool wanted;
    };
    const std::vector<Case> cases = {
        {"", "Station 1", true},
        {" , ", "Station 1", true},
        {"Station 1, Station 2", "Station 2", true},
        {"Station 1,Station 2", "Station 3", false},
        {"Station 1", "Station 10", false},
        {"Station 1", "UNKNOWN_853_960", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hook("json", c.tone_sets).wants(c.description), c.wanted) << c.tone_sets;
}

TEST(Webhooks, SectionsRoundTripBesideOtherSectionsAndBadOnesAreRefused) {
    auto ini = util::IniFile::parse(
        "[Section1]\nmp3_bitrate = 32k\n\n[Webhook1]\nurl = https://a.example/x\nformat = "
        "PUSH\ntone_sets = "
        "Station 1\n\n[Webhook7]\nurl = http://b.example\n\n[Webhook2]\nformat = "
        "json\n\n[Other]\nkey = v\n");
    // Webhook sections are read in file order. Webhook2 has no url and is dropped, so Webhook7
    // becomes the second entry, and PUSH is read as push.
    auto hooks = read_webhooks(ini);
    ASSERT_EQ(hooks.size(), 2u);  // the one without a url is left out
    EXPECT_EQ(hooks[0].format, "push");
    EXPECT_EQ(hooks[0].tone_sets, "Station 1");
    EXPECT_EQ(hooks[1].url, "http://b.example");
    EXPECT_EQ(hooks[1].format, "json");

    // Every existing Webhook section is replaced, and the new ones are numbered from 1 after the
    // other sections, which keep their contents.
    write_webhooks(ini, {hooks[1]});
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"Section1", "Other", "Webhook1"}));
    EXPECT_EQ(ini.raw("Webhook1", "url"), "http://b.example");
    EXPECT_EQ(ini.raw("Other", "key"), "v");

    struct Case {
        std::string url, format, link_url;
        bool ok;
    };
    // Only http and https URLs with a host are accepted. A format outside the known set, a CR or
    // LF in the URL, or a non-http link_url is refused.
    const std::vector<Case> cases = {
        {"https://a.example/x", "json", "", true},
        {"http://a.example", "chat", "https://station.example:8080", true},
        {"ftp://a.example", "json", "", false},
        {"https://", "json", "", false},
        {"https://a.example", "xml", "", false},
        {"https://a.example\r\nHost: b", "json", "", false},
        {"https://a.example", "json", "javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        WebhookConfig h;
        h.url = c.url;
        h.format = c.format;
        h.link_url = c.link_url;
        // webhook_config_error returns an empty value when the config is acceptable.
        EXPECT_EQ(!webhook_config_error(h), c.ok) << c.url << " " << c.format << " " << c.link_url;
    }
}

// Answers from a script, one per post; records what was posted.
class ScriptedPoster : public HttpPoster {
  public:
    explicit ScriptedPoster(std::deque<HttpPostResult> answers) : answers_(std::move(answers)) {}
    // Records every request under the lock. Once the script runs out it answers 200.
    HttpPostResult post(const HttpPost& request) override {
        std::scoped_lock lock(mutex_);
        posted.push_back(request);
        if (answers_.empty()) return {200, ""};
        auto a = answers_.front();
        answers_.pop_front();
        return a;
    }
    // posted is read by the test only after the pool that calls post is gone.
    std::mutex mutex_;
    std::vector<HttpPost> posted;

  private:
    std::deque<HttpPostResult> answers_;
};

// Up to three attempts, with the fake clock advanced 5 s before each retry. A status of 0 carries
// a transport error text. In the third case the fourth scripted answer is never used, and the
// reason is the last attempt's error.
TEST(WebhookSink, ThreeAttemptsFiveSecondsApartEachOutcomePublished) {
    struct Case {
        std::deque<HttpPostResult> answers;
        std::string state;
        int attempts;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{{204, ""}}, "sent", 1, ""},
        {{{0, "Connection refused"}, {503, ""}, {200, ""}}, "sent", 3, ""},
        {{{500, ""}, {500, ""}, {0, "timed out"}, {200, ""}}, "failed", 3, "timed out"},
    };
    for (const auto& c : cases) {
        test::FakeClock clock(T0);
        auto events = std::make_shared<test::RecordingEventSink>();
        auto poster = std::make_shared<ScriptedPoster>(c.answers);
        {
            // Held in an optional so it can be torn down inside the scope, finishing queued posts
            // before poster and events are checked.
            std::optional<app::TaskPool> pool(std::in_place, 1);
            app::Runtime rt(clock, *pool);
            auto sink = std::make_shared<WebhookSink>(rt, poster);
            sink->set_webhooks({hook("push", "Station 1")});
            rt.events.add(events);
            rt.events.add(sink);
            // Published first; it must create neither a post nor a delivery event, so exactly two
            // deliveries remain.
            rt.events.publish(
                event(EventType::AlertStarted, "Station 2"));  // not this webhook's tone set
            rt.events.publish(event(EventType::AlertStarted, "Station 1"));
            pool.reset();  // finishes its work
        }
        ASSERT_EQ(poster->posted.size(), static_cast<size_t>(c.attempts));
        // Each retry waits 5 s, so the clock ends 5 s times (attempts - 1) after T0.
        EXPECT_DOUBLE_EQ(clock.now(), T0 + 5.0 * (c.attempts - 1));
        std::vector<Event> deliveries;
        for (const auto& e : events->events()) {
            if (e.type == EventType::Delivery) deliveries.push_back(e);
        }
        ASSERT_EQ(deliveries.size(), 2u);
        EXPECT_EQ(deliveries[0].state, "pending");
        EXPECT_EQ(deliveries[1].state, c.state);
        EXPECT_EQ(deliveries[1].attempts, c.attempts);
        EXPECT_EQ(deliveries[1].reason, c.reason);
        // The pending event and its outcome share one delivery id.
        EXPECT_EQ(deliveries[1].delivery_id, deliveries[0].delivery_id);
        EXPECT_EQ(deliveries[1].page.description, "Station 1");
        // The history names the webhook and its host, never the token in its path.
        EXPECT_EQ(deliveries[1].target, "Webhook1 https://hooks.example.org");
    }
}

}  // namespace
}  // namespace hk::deliver
