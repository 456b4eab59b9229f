/*
 * Tests AlertMailer against a recording mail sender and a fake clock. It covers excluding
 * addresses within a daily time window, choosing which mails a pager group gets for the "before"
 * and "after" types, and sending for several groups. The tag function logs each call and prefixes
 * S: and B:, so the expected calls show that texts passed through it. Each Fixture owns its own
 * pool, and draining that pool collects the calls.
 */
#include "deliver/alert_mailer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "app/runtime.h"
#include "fakes/fake_clock.h"
#include "fakes/recording_mail_sender.h"

namespace hk::deliver {
namespace {

using Call = test::RecordingMailSender::Call;

// Epoch seconds of 7 March 2025 at the given local time.
double local_time(int h, int m, double s) {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    // tm_mon counts from 0, so 2 is March. tm_isdst = -1 lets mktime decide daylight saving.
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    // The seconds are added after mktime as a double, so fractions such as 0.25 keep their value.
    return static_cast<double>(std::mktime(&tm)) + s;
}

struct Fixture {
    test::FakeClock clock;
    test::RecordingMailSender sender;  // outlives the pool, which drains on its way out
    std::optional<app::TaskPool> pool{std::in_place};
    // Members are built in declaration order, so the pool exists before runtime takes it and
    // before mailer takes runtime.
    app::Runtime runtime{clock, *pool};
    // The mailer's last constructor argument returns this value. Setting it to 10 shows that a
    // delayed "before" instance sends nothing.
    double redundant_delay = 0;
    struct TagCall {
        std::string description;
        std::optional<double> time;
        std::string file_name;
    };
    std::vector<TagCall> tag_calls;
    AlertMailer mailer{runtime, sender,
                       [this](const std::string& s, const std::string& b, const std::string& d,
                              std::optional<double> t, const std::string& f) {
                           tag_calls.push_back({d, t, f});
                           return std::make_pair("S:" + s, "B:" + b);
                       },
                       [this] { return redundant_delay; }};

    // Lets every queued mail run; the pool drains before it goes.
    std::vector<Call> drained_calls() {
        pool.reset();
        auto calls = sender.calls();
        // Sorting makes the comparison independent of the order in which pool threads ran.
        std::sort(calls.begin(), calls.end());
        return calls;
    }
};

struct ExclusionCase {
    const char* name;
    const char* from;
    const char* to;
    double now;
    const char* recipients;
    const char* excluded;
    const char* expected;
};

TEST(ApplyEmailExclusions, WindowsAndTextRules) {
    // The 22:00–06:00 window wraps midnight: 23:30 and 05:59 are inside it, 06:00 and 21:59 are
    // not. The 08:00–17:00 window begins strictly after its start: 08:00:00.25 is inside, 08:00:00
    // is not, and it ends at 17:00. A bound of 00:00, equal bounds, hour 24 or an unparsable time
    // means no window. In that case every address comes back with a comma after it.
    const ExclusionCase cases[] = {
        {"night window, inside late", "22:00", "06:00", local_time(23, 30, 0), "a@x.com,b@y.com",
         "b@y.com", "a@x.com"},
        {"night window, inside early", "22:00", "06:00", local_time(5, 59, 0), "a@x.com,b@y.com",
         "b@y.com", "a@x.com"},
        {"night window, end minute", "22:00", "06:00", local_time(6, 0, 0), "a@x.com,b@y.com",
         "b@y.com", "a@x.com,b@y.com,"},
        {"night window, before start", "22:00", "06:00", local_time(21, 59, 0), "a@x.com,b@y.com",
         "b@y.com", "a@x.com,b@y.com,"},
        {"day window, first instant", "08:00", "17:00", local_time(8, 0, 0.25), "a@x.com,b@y.com",
         "b@y.com", "a@x.com"},
        {"day window, start exactly", "08:00", "17:00", local_time(8, 0, 0), "a@x.com,b@y.com",
         "b@y.com", "a@x.com,b@y.com,"},
        {"day window, last second", "08:00", "17:00", local_time(16, 59, 59), "a@x.com,b@y.com",
         "b@y.com", "a@x.com"},
        {"day window, end", "08:00", "17:00", local_time(17, 0, 0), "a@x.com,b@y.com", "b@y.com",
         "a@x.com,b@y.com,"},
        {"to midnight is no window", "22:00", "00:00", local_time(23, 0, 0), "a@x.com,b@y.com",
         "b@y.com", "a@x.com,b@y.com,"},
        {"from midnight is no window", "00:00", "06:00", local_time(3, 0, 0), "a@x.com,b@y.com",
         "b@y.com", "a@x.com,b@y.com,"},
        {"equal start and end", "12:00", "12:00", local_time(12, 0, 30), "a@x.com,b@y.com",
         "b@y.com", "a@x.com,b@y.com,"},
        {"hour 24 leaves the list alone", "24:00", "06:00", local_time(23, 0, 0), "a@x.com,b@y.com",
         "b@y.com", "a@x.com,b@y.com,"},
        {"not a number", "ab:cd", "06:00", local_time(23, 0, 0), "a@x.com", "a@x.com", "a@x.com,"},
        {"no minutes", "22", "06:00", local_time(23, 0, 0), "a@x.com", "a@x.com", "a@x.com,"},
        {"all excluded", "08:00", "17:00", local_time(9, 0, 0), "a@x.com, b@y.com,",
         "a@x.com,b@y.com", ""},
        {"blank before comma keeps it", "08:00", "17:00", local_time(9, 0, 0),
         "b@y.com ,a@x.com", "b@y.com", "b@y.com,a@x.com"},
        {"only whole addresses", "08:00", "17:00", local_time(9, 0, 0),
         "ab@y.com,c@z.com, b@y.com,", " b@y.com ", "ab@y.com,c@z.com"},
        {"letter case must agree", "08:00", "17:00", local_time(9, 0, 0), "B@y.com", "b@y.com",
         "B@y.com"},
        {"entries without @ are ignored", "08:00", "17:00", local_time(9, 0, 0), "a@x.com,x,",
         "x", "a@x.com,x"},
        {"empty list stays empty", "08:00", "17:00", local_time(9, 0, 0), "", "a@x.com", ""},
        {"empty list, no window", "00:00", "00:00", local_time(9, 0, 0), "", "a@x.com", ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        // A fresh Fixture for each case keeps the clock and pool of one case from reaching the
        // next.
        f.clock.set(c.now);
        app::ToneRecord record;
        record.excludeFrom = c.from;
        record.excludeTo = c.to;
        record.excludeEmails = c.excluded;
        // Inside the window, entries are matched whole and case-sensitively, and a blank before
        // the comma keeps an entry from matching. Entries without @ are never removed. The
        // remaining entries are joined with no trailing comma, and an empty input stays empty.
        EXPECT_EQ(f.mailer.apply_email_exclusions(c.recipients, record), c.expected) << c.name;
    }
}

struct CompositionCase {
    const char* name;
    const char* type;
    const char* text_email_send;
    int ffmpeg;
    double redundant_delay;
    const char* mp3_emails;
    const char* text_emails;
    std::vector<std::pair<std::string, std::string>> expected;  // (to, attach)
};

TEST(SendEmailsForPagerGroup, ChoosesMailsByTypeAndRecord) {
    // Names drop the 9.5 s fraction and show 09.
    const double alert_time = local_time(14, 5, 9.5);
    const std::string mp3 = "./audio/Station_1_2025_03_07_14_05_09.mp3";
    const std::string wav = "./audio/Station_1_2025_03_07_14_05_09.wav";
    // Type "after" sends the recording to mp3Emails, as an MP3 with ffmpeg on or a WAV without. It
    // also sends text mails unless textEmailSend is "before record". Type "before" sends only text
    // mails, and only when textEmailSend is not "after record", text recipients exist and the
    // redundancy delay is zero. Any other type sends nothing.
    const CompositionCase cases[] = {
        {"after: recording only", "after", "before record", 1, 0, "r@x.com", "t@x.com",
         {{"r@x.com,", mp3}}},
        {"after, no ffmpeg: WAV and text", "after", "both", 0, 0, "r@x.com", "t@x.com",
         {{"r@x.com,", wav}, {"t@x.com,", ""}}},
        {"after: text only", "after", "after record", 1, 0, "", "t@x.com", {{"t@x.com,", ""}}},
        {"after ignores the redundancy delay", "after", "both", 1, 10, "r@x.com", "",
         {{"r@x.com,", mp3}}},
        {"before: text", "before", "before record", 1, 0, "r@x.com", "t@x.com",
         {{"t@x.com,", ""}}},
        {"before: both", "before", "both", 1, 0, "r@x.com", "t@x.com", {{"t@x.com,", ""}}},
        {"before: after record sends nothing", "before", "after record", 1, 0, "r@x.com",
         "t@x.com", {}},
        {"before: delayed instance sends nothing", "before", "both", 1, 10, "r@x.com", "t@x.com",
         {}},
        {"before: no text recipients", "before", "both", 1, 0, "r@x.com", "", {}},
        {"other type sends nothing", "during", "both", 1, 0, "r@x.com", "t@x.com", {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.runtime.ffmpeg = c.ffmpeg;
        f.redundant_delay = c.redundant_delay;
        app::ToneRecord record;
        record.description = "Station 1";
        record.emailSubject = "[d] subject";
        record.emailBody = "[d] body";
        record.mp3Emails = c.mp3_emails;
        record.textEmails = c.text_emails;
        record.textEmailSend = c.text_email_send;
        f.mailer.send_emails_for_pager_group({"Station 1", alert_time}, record, c.type);

        std::vector<Call> expected;
        for (const auto& [to, attach] : c.expected) {
            // Recording and text mails carry the same tagged subject and body.
            expected.push_back({to, "S:[d] subject", "B:[d] body", attach});
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(f.drained_calls(), expected) << c.name;
        // The tag function runs once per group even when no mail is sent. It always gets the MP3
        // file name, whether ffmpeg is on or off.
        ASSERT_EQ(f.tag_calls.size(), 1u) << c.name;
        EXPECT_EQ(f.tag_calls[0].description, "Station 1");
        EXPECT_EQ(f.tag_calls[0].time, alert_time);
        EXPECT_EQ(f.tag_calls[0].file_name, "Station_1_2025_03_07_14_05_09.mp3");
    }
}

TEST(SendEmailsForPagerGroup, ExclusionWindowFiltersEachListAtItsOwnMoment) {
    Fixture f;
    f.runtime.ffmpeg = 1;
    app::ToneRecord record;
    record.description = "Station 1";
    record.mp3Emails = "chief@x.com,night@x.com";
    record.textEmails = "night@x.com";
    record.textEmailSend = "both";
    record.excludeFrom = "22:00";
    record.excludeTo = "06:00";
    record.excludeEmails = "night@x.com";
    // Both calls below happen inside the 22:00–06:00 window.
    f.clock.set(local_time(23, 0, 0));
    const MailGroup group{"Station 1", local_time(23, 0, 0)};
    f.mailer.send_emails_for_pager_group(group, record, "before");
    f.mailer.send_emails_for_pager_group(group, record, "after");
    auto calls = f.drained_calls();
    ASSERT_EQ(calls.size(), 1u);  // the text list is empty inside the window
    EXPECT_EQ(calls[0].to, "chief@x.com");
}

TEST(SendEmails, EveryGroupInOrderAndNothingForUnknownTones) {
    Fixture f;
    f.runtime.ffmpeg = 1;
    app::ToneRecord record;
    record.description = "Station 1";
    record.mp3Emails = "r@x.com";
    const std::vector<MailGroup> groups = {{"Station 1", local_time(14, 5, 9)},
                                           {"Station 2", local_time(14, 5, 13)}};
    f.mailer.send_emails(groups, record, "after");
    // send_emails tags each group in turn, in the order given.
    ASSERT_EQ(f.tag_calls.size(), 2u);
    EXPECT_EQ(f.tag_calls[1].description, "Station 2");
    auto calls = f.drained_calls();
    ASSERT_EQ(calls.size(), 2u);
    // After sorting, Station 2's mail comes second, and its file name carries that group's own
    // time.
    EXPECT_EQ(calls[1].attach, "./audio/Station_2_2025_03_07_14_05_13.mp3");

    Fixture unknown;
    record.unknown_tone = true;
    // Setting unknown_tone makes send_emails skip every group before any tagging, so neither calls
    // nor tag calls appear.
    unknown.mailer.send_emails(groups, record, "after");
    EXPECT_TRUE(unknown.drained_calls().empty());
    EXPECT_TRUE(unknown.tag_calls.empty());
}

}  // namespace
}  // namespace hk::deliver
