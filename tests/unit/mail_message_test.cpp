/*
 * Checks the pieces that build an outgoing mail. Recipient lists are split into one group send and
 * one-at-a-time sends according to a mode. A type label and an attachment media type come from the
 * file name, a date is formatted for the local time zone, and the full message is rendered with
 * headers and an optional base64 attachment. WithTimeZone swaps the TZ environment variable for
 * one scope, so date results do not depend on the host.
 */
#include "deliver/mail_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace hk::deliver {
namespace {

TEST(PlanRecipients, SequentialModes) {
    struct Case {
        const char* mode;
        const char* to;
        std::vector<std::string> group, sequential;
    };
    // In the first mode, addresses at the two listed carrier domains go to sequential and all
    // others go to group. Entries are split on commas but not trimmed, so one keeps its leading
    // space. The domain match is case-exact, so the upper-case domain stays grouped. The
    // lower-case spelling of the mode name does not enable it.
    const Case cases[] = {
        {"Verizon", "a@x.com, 555@vtext.com,556@vzwpix.com", {"a@x.com"}, {" 555@vtext.com", "556@vzwpix.com"}},
        {"Verizon", "555@VTEXT.com", {"555@VTEXT.com"}, {}},  // exact letter case
        {"all", "a@x.com,b@y.com", {}, {"a@x.com", "b@y.com"}},
        {"none", "a@x.com,555@vtext.com", {"a@x.com", "555@vtext.com"}, {}},
        {"verizon", "555@vtext.com", {"555@vtext.com"}, {}},
    };
    for (const auto& c : cases) {
        auto plan = plan_recipients(c.to, c.mode);
        EXPECT_EQ(plan.group, c.group) << c.mode << " " << c.to;
        EXPECT_EQ(plan.sequential, c.sequential) << c.mode << " " << c.to;
    }
    // Only trailing commas are removed, and an input made only of commas becomes empty.
    EXPECT_EQ(strip_trailing_commas("a@x.com,b@y.com,,,"), "a@x.com,b@y.com");
    EXPECT_EQ(strip_trailing_commas(",,"), "");
}

TEST(MailType, ByTheLastFourCharacters) {
    struct Case {
        const char* attach;
        const char* label;
        const char* type;
    };
    // Only a lower-case ".wav" ending selects WAV and audio/x-wav. Every other name, including
    // ".WAV" and ".ogg", selects MP3 and audio/mpeg. No attachment gives the label "Text", and no
    // media type is checked for it.
    const Case cases[] = {
        {"", "Text", "audio/mpeg"},
        {"./audio/a.wav", "WAV", "audio/x-wav"},
        {"./audio/a.WAV", "MP3", "audio/mpeg"},
        {"./audio/a.mp3", "MP3", "audio/mpeg"},
        {"./audio/a.ogg", "MP3", "audio/mpeg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mail_type_label(c.attach), c.label) << c.attach;
        if (*c.attach) {
            EXPECT_EQ(attachment_media_type(c.attach), c.type) << c.attach;
        }
    }
}

class WithTimeZone {
public:
    explicit WithTimeZone(const char* tz) {
        // The previous TZ is saved only if one was set, so the destructor can tell whether to
        // restore it or unset it.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // tzset makes the C library reread TZ. Without it, local-time conversions could keep the
        // old zone.
        tzset();
    }
    ~WithTimeZone() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(Rfc5322Date, LocalTimeWithNumericOffset) {
    // The fractional .75 seconds must be dropped. The expected output ends in :09, so seconds are
    // truncated, not rounded.
    const double winter = 1741374309.75;  // 2025-03-07 19:05:09 UTC
    const double summer = 1751900400;     // 2025-07-07 15:00:00 UTC
    {
        // This POSIX rule string includes daylight saving. The two instants get -0500 and -0400,
        // so the offset is chosen for each instant.
        WithTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(rfc5322_date(winter), "Fri, 07 Mar 2025 14:05:09 -0500");
        EXPECT_EQ(rfc5322_date(summer), "Mon, 07 Jul 2025 11:00:00 -0400");
    }
    {
        // A half-hour offset must be written as +0530, and the local date moves to the next day.
        WithTimeZone tz("IST-5:30");
        EXPECT_EQ(rfc5322_date(winter), "Sat, 08 Mar 2025 00:35:09 +0530");
    }
}

TEST(RenderMail, OneToHeaderAtMostAndTheAttachmentSecond) {
    MailContent c;
    c.from = "Harkwell <a@x.org>";
    c.subject = "Page\r\nBcc: evil@x.org";
    c.priority = "3";
    c.date = "Fri, 07 Mar 2025 14:05:09 -0500";
    c.body = "line";

    // Passing nullopt for the recipients must produce no To header at all.
    std::string plain = render_mail(c, std::nullopt);
    EXPECT_EQ(plain.find("\r\nTo:"), std::string::npos);
    EXPECT_EQ(plain.find("\r\nBcc:"), std::string::npos);  // a line break cannot start a header
    EXPECT_NE(plain.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(plain.find("Mime-Version: 1.0\r\n"), std::string::npos);
    EXPECT_NE(plain.find("X-Priority: 3\r\n"), std::string::npos);
    EXPECT_NE(plain.find("Date: Fri, 07 Mar 2025 14:05:09 -0500\r\n"), std::string::npos);

    // A long list folds between addresses and stays one header.
    std::string many;
    // Twelve addresses of about 22 characters each, joined with ", ", are far too long for one
    // header line.
    for (int i = 0; i < 12; ++i) many += (i ? ", " : "") + ("officer" + std::to_string(i) + "@example.com");
    c.attachment_name = "Station_1.mp3";
    c.attachment_type = "audio/mpeg";
    // The length is given explicitly so the string keeps the leading NUL byte instead of ending
    // there.
    c.attachment_bytes = std::string("\0\1\2", 3);
    std::string mixed = render_mail(c, many);
    size_t to = mixed.find("\r\nTo: ");
    ASSERT_NE(to, std::string::npos);
    // Folding must keep all the addresses in a single To header.
    EXPECT_EQ(mixed.find("\r\nTo:", to + 1), std::string::npos);
    size_t end = mixed.find("\r\n", to + 2);
    // This loop walks the physical lines of the To header. A line that starts with a space is a
    // fold, and each span between line breaks must stay within 80 characters.
    while (mixed[end + 2] == ' ') {
        EXPECT_LE(end - to, 80u);
        to = end;
        end = mixed.find("\r\n", end + 2);
    }
    EXPECT_NE(mixed.find("officer11@example.com"), std::string::npos);
    size_t text = mixed.find("Content-Type: text/plain");
    size_t audio = mixed.find("Content-Type: audio/mpeg");
    ASSERT_NE(text, std::string::npos);
    // The text part must come before the audio part in the multipart body.
    EXPECT_GT(audio, text);
    EXPECT_NE(mixed.find("Content-Disposition: attachment; filename=Station_1.mp3"), std::string::npos);
    EXPECT_NE(mixed.find("AAEC"), std::string::npos);  // base64 of 00 01 02
}

}  // namespace
}  // namespace hk::deliver
