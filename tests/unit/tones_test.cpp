/*
 * Tests how one INI section becomes a ToneRecord (its kind, defaults, clamps and frame pattern)
 * and how Tones refreshes the runtime's tone table. Tones reads tones.cfg, or first fetches a
 * replacement, optionally DES-encrypted, from the URL in remote.cfg, possibly through a proxy. It
 * waits while alerts are active, applies the result only when the normalized content has changed,
 * and carries Active flags across by description. The fixture gives Tones a fake clock, a
 * one-worker pool and a temporary directory, and checks the captured log text. A small local HTTP
 * server answers the remote fetches.
 */
#include "app/tones.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <functional>

#include "fakes/fake_clock.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "util/des.h"
#include "util/ini_file.h"

namespace hk::app {
namespace {

using test::FakeClock;
using test::LogCapture;
using test::TempDir;

// Parses text as INI and builds the named section's record at the given sample rate, 11025 Hz by
// default.
ToneRecord record_from(const std::string& text, const std::string& section, long long rate = 11025) {
    util::IniFile ini = util::IniFile::parse(text);
    return build_tone_record(ini, section, rate);
}

std::vector<double> repeat(double value, int n) { return std::vector<double>(n, value); }

// Joins the parts in order, e.g. concat({repeat(1, 2), repeat(2, 1)}) is {1, 1, 2}.
std::vector<double> concat(std::initializer_list<std::vector<double>> parts) {
    std::vector<double> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(FramePattern, FrameCountsAtCommonRates) {
    struct Row {
        long long rate;
        int chunk;
        int n06, n1, n3, n6, n8;
    };
    // Each row gives a sample rate, its chunk size, and the frame counts for tones of 0.6, 1, 3, 6
    // and 8 s. The counts equal seconds × rate / chunk rounded to nearest: at 11025 Hz, 3 s gives
    // 3 × 11025 / 2048 ≈ 16.15, so 16; at 48000 Hz, 0.6 s gives ≈ 3.52, so 4.
    const Row rows[] = {{8000, 2048, 2, 4, 12, 23, 31},  {11025, 2048, 3, 5, 16, 32, 43},
                        {16000, 4096, 2, 4, 12, 23, 31}, {22050, 4096, 3, 5, 16, 32, 43},
                        {44100, 8192, 3, 5, 16, 32, 43}, {48000, 8192, 4, 6, 18, 35, 47}};
    for (const auto& row : rows) {
        EXPECT_EQ(get_optimal_chunk_size(row.rate), row.chunk) << row.rate;
        const std::pair<double, int> lengths[] = {
            {0.6, row.n06}, {1, row.n1}, {3, row.n3}, {6, row.n6}, {8, row.n8}};
        for (auto [seconds, frames] : lengths) {
            auto r = record_from(fmt::format("[Longtone1]\nlongtone = 1500\nlongtonelength = {}\n", seconds),
                                 "Longtone1", row.rate);
            // The detection buffer caps every pattern. The largest count in the table is 47, which
            // the cap of 50 seen below leaves alone.
            int expected = std::min(frames, DETECTION_BUFFER_SIZE);
            EXPECT_EQ(r.toneArray, repeat(1500, expected)) << row.rate << " Hz, " << seconds << " s";
        }
    }
    // 1000 Hz would suggest a smaller chunk, but 1024 is the floor.
    EXPECT_EQ(get_optimal_chunk_size(1000), 1024);  // never below 1024
}

TEST(FramePattern, TwoToneGapWildcardsAndCap) {
    LogCapture log;
    // At 11025 Hz, the 1 s A tone gives 5 frames and the 3 s B tone gives 16, placed back to back
    // with no gap.
    EXPECT_EQ(record_from("[Tone1]\natone = 1000\nbtone = 1479\natonelength = 1\nbtonelength = 3\n", "Tone1")
                  .toneArray,
              concat({repeat(1000, 5), repeat(1479, 16)}));
    // A 0.5 s gap becomes 0.5 × 11025 / 2048 ≈ 2.69, so 3 frames of the 0.001 wildcard between the
    // tones.
    EXPECT_EQ(record_from("[Tone1]\natone = 1000\nbtone = 1479\natonelength = 1\ngaplength = 0.5\n"
                          "btonelength = 3\n",
                          "Tone1")
                  .toneArray,
              concat({repeat(1000, 5), repeat(0.001, 3), repeat(1479, 16)}));
    // A clamped 10-second long tone: 8 s.
    EXPECT_EQ(record_from("[Longtone1]\nlongtone = 1500\nlongtonelength = 10\n", "Longtone1").toneArray.size(), 43u);
    EXPECT_EQ(record_from("[Longtone1]\nlongtone = 1500\nlongtonelength = 10\n", "Longtone1", 8000).toneArray.size(), 31u);

    // 22 + 11 + 22 entries, cut to 50: the last five B entries are gone.
    auto capped = record_from("[Tone1]\ndescription = Big\natone = 600\nbtone = 900\natonelength = 4\n"
                              "gaplength = 2\nbtonelength = 4\n",
                              "Tone1");
    EXPECT_EQ(capped.toneArray, concat({repeat(600, 22), repeat(0.001, 11), repeat(900, 17)}));
    EXPECT_TRUE(log.contains("Tone set 'Big' has pattern length 55; capping at 50 to match detection "
                             "buffer. Very long tones may not detect reliably."));

    // Frequencies of 0 (and below) become the wildcard.
    auto zero = record_from("[Tone1]\ndescription = Z\natone = 0\nbtone = -5\n", "Tone1");
    EXPECT_EQ(zero.toneArray, repeat(0.001, 6));
    EXPECT_TRUE(log.contains("Invalid A-tone frequency (0 Hz) for 'Z' - using 0.001 Hz instead"));
    // Here only the A-tone warning is expected.
    EXPECT_FALSE(log.contains("Invalid B-tone"));
}

TEST(ToneRecordFields, KindsDefaultsAndLimits) {
    struct Case {
        std::string text;
        std::string section;
        std::function<void(const ToneRecord&)> check;
    };
    // Each case is an INI text, the section to build, and a check of the resulting record.
    const Case cases[] = {
        {"[Belong1]\nlongtone = 1500\n", "Belong1",
         [](const ToneRecord& r) {
             // Without tone_type, a section with a longtone key becomes a long tone with the 6 s
             // default length.
             EXPECT_EQ(r.toneType, "longTone");
             EXPECT_EQ(r.longToneLength, 6.0);
         }},
        {"[fivetone1]\natone = 1\nbtone = 2\n", "fivetone1",
         [](const ToneRecord& r) { EXPECT_EQ(r.toneType, "abTone"); }},
        {"[FiveTone1]\ncode = 12234\n", "FiveTone1",
         [](const ToneRecord& r) {
             // The code is kept as a string with its digits as written, and a five-tone set gets
             // no frame pattern.
             EXPECT_EQ(r.toneType, "fivetone");
             EXPECT_EQ(r.code, "12234");
             EXPECT_TRUE(r.toneArray.empty());
         }},
        {"[Tone7]\ntone_type = fivetone\ncode = 1\natone = 5\n", "Tone7",
         [](const ToneRecord& r) {
             // An explicit tone_type wins over the keys present, and only keys of that kind are
             // read.
             EXPECT_EQ(r.toneType, "fivetone");
             EXPECT_EQ(r.Atone, 0.0);  // keys of other kinds are not read
         }},
        {"[Tone1]\natone = 1000\nbtone = 1479\n", "Tone1",
         [](const ToneRecord& r) {
             // These are the defaults for an A/B set that gives only its two frequencies.
             EXPECT_EQ(r.AtoneLength, 0.6);
             EXPECT_EQ(r.BtoneLength, 0.6);
             EXPECT_EQ(r.gapLength, 0.0);
             EXPECT_EQ(r.ignoreAfter, 5.0);
             EXPECT_EQ(r.recordSeconds, 15.0);
             EXPECT_EQ(r.toneTolerance, 0.02);
             EXPECT_EQ(r.excludeFrom, "00:00");
             EXPECT_EQ(r.emailBody, "[d] Page Received at [t]");
             EXPECT_EQ(r.emailSubject, "[d] Page Received at [t]");
             EXPECT_EQ(r.textEmailSend, "before record");
             EXPECT_TRUE(r.Active);
         }},
        {"[Tone1]\natone = 1\nbtone = 2\nTONE_TOLERANCE = 0.5\nignore_after = 0\nrecord_seconds = 0\n"
         "release_time = -3\natonelength = 9\nbtonelength = 0.1\nplayback_during_record = 1\n",
         "Tone1",
         [](const ToneRecord& r) {
             // Out-of-range values are clamped: tolerance 0.5 to 0.1, ignore_after 0 to 5,
             // record_seconds 0 to 1, release_time −3 to 0, A length 9 to 4, and B length 0.1 to
             // 0.2.
             EXPECT_EQ(r.toneTolerance, 0.1);
             EXPECT_EQ(r.ignoreAfter, 5.0);
             EXPECT_EQ(r.recordSeconds, 1.0);
             EXPECT_EQ(r.releaseTime, 0.0);
             EXPECT_EQ(r.AtoneLength, 4.0);
             EXPECT_EQ(r.BtoneLength, 0.2);
             EXPECT_EQ(r.playbackDuringRecord, 1);
         }},
        {"[Tone1]\natone = 1\nbtone = 2\nrecord_seconds = 500\nignore_after = 30\ntone_tolerance = x\n",
         "Tone1",
         [](const ToneRecord& r) {
             // record_seconds 500 is clamped to 180. ignore_after 30 is in range and kept. An
             // unparseable tolerance takes its 0.02 default.
             EXPECT_EQ(r.recordSeconds, 180.0);
             EXPECT_EQ(r.ignoreAfter, 30.0);
             EXPECT_EQ(r.toneTolerance, 0.02);
         }},
        {"[Tone1]\natone = 1\nbtone = 2\ndescription = Engine 5 / Truck 2\tx\n", "Tone1",
         [](const ToneRecord& r) { EXPECT_EQ(r.description, "Engine 5 _ Truck 2 x"); }},
        {"[Tone1]\natone = 1\nbtone = 2\ndescription = Station 9 - 1234\nzel_tone_id = 1234\n", "Tone1",
         [](const ToneRecord& r) { EXPECT_EQ(r.description, "Station 9"); }},
        {"[Tone1]\natone = 1\nbtone = 2\nemail_subject =\nemail_body =\n", "Tone1",
         [](const ToneRecord& r) {
             // An empty subject takes its default, but an empty body stays empty.
             EXPECT_EQ(r.emailSubject, "[d] Page Received at [t]");
             EXPECT_EQ(r.emailBody, "");
         }},
        {"[Tone1]\natone = 1\nbtone = 2\nmp3_Emails = None\namr_Emails = a@b.c\n", "Tone1",
         [](const ToneRecord& r) { EXPECT_EQ(r.mp3Emails, ",a@b.c"); }},
        {"[Tone1]\natone = 1\nbtone = 2\nmp3_emails = x@y.z\namr_emails = None\ntext_email_send = both\n",
         "Tone1",
         [](const ToneRecord& r) {
             EXPECT_EQ(r.mp3Emails, "x@y.z");
             EXPECT_EQ(r.textEmailSend, "both");
         }},
        {"[Tone1]\natone = 1\nbtone = 2\nexclude_from = 22:00\n", "Tone1",
         [](const ToneRecord& r) {
             // With only exclude_from given, both ends fall back to 00:00.
             EXPECT_EQ(r.excludeFrom, "00:00");
             EXPECT_EQ(r.excludeTo, "00:00");
         }},
        {"[Tone1]\natone = 1\nbtone = 2\nexclude_from = 22:00\nexclude_to =\n", "Tone1",
         [](const ToneRecord& r) {
             // Once exclude_to is present, even empty, exclude_from keeps its value.
             EXPECT_EQ(r.excludeFrom, "22:00");
             EXPECT_EQ(r.excludeTo, "00:00");
         }},
        {"[DEFAULT]\nrecord_seconds = 40\n[Tone1]\natone = 1\nbtone = 2\n", "Tone1",
         [](const ToneRecord& r) { EXPECT_EQ(r.recordSeconds, 40.0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        c.check(record_from(c.text, c.section));
    }
    // A missing btone, an unparseable btone, and a long-tone section without a longtone key each
    // throw ToneSetError. The section used is the first one parsed from the same text.
    for (const char* text : {"[Tone1]\natone = 1000\n", "[Tone1]\natone = 1000\nbtone = x\n",
                             "[Longtone1]\natone = 1000\n"}) {
        EXPECT_THROW(record_from(text, util::IniFile::parse(text).sections().front()), ToneSetError)
            << text;
    }
}

class TonesTest : public ::testing::Test {
protected:
    // One second keeps the remote fetch time-outs short in these tests.
    TonesTest() : rt(clock, pool), tones(rt, dir.path()) { tones.fetch_timeout_seconds = 1.0; }

    std::vector<std::string> descriptions() const {
        std::vector<std::string> out;
        // The snapshot keeps table order, so comparisons check order as well as names.
        for (const auto& r : rt.tone_table.snapshot()) out.push_back(r.description);
        return out;
    }

    TempDir dir;
    FakeClock clock;
    TaskPool pool{1};
    Runtime rt;
    Tones tones;
    LogCapture log;
};

constexpr const char* kTwoSets =
    "[Tone1]\ndescription = Station 1\natone = 1000\nbtone = 1479\n"
    "[Tone2]\ndescription = Station 2\natone = 600\nbtone = 900\n";

// The second file differs only in section order, key case, the ':' separator and blank lines. It
// must count as unchanged, so the table is not rebuilt and the Active flag set below survives.
TEST_F(TonesTest, UnchangedContentKeepsTableAndActive) {
    dir.write("tones.cfg", kTwoSets);
    tones.readtones();
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"Station 1", "Station 2"}));
    EXPECT_TRUE(log.contains("Updated ToneConfigDict with 2 tone sets"));
    EXPECT_TRUE(log.contains("Successfully retrieved local tone info at "));
    rt.tone_table.set_active("Station 1", false);

    log.clear();
    // Reordered sections, other key case and layout: the same content.
    dir.write("tones.cfg",
              "[Tone2]\nDescription: Station 2\nATONE = 600\nbtone = 900\n\n"
              "[Tone1]\ndescription = Station 1\natone = 1000\nbtone = 1479\n");
    tones.readtones();
    EXPECT_TRUE(log.contains("tone config is unchanged"));
    EXPECT_FALSE(log.contains("Updated ToneConfigDict"));
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"Station 1", "Station 2"}));
    EXPECT_FALSE(rt.tone_table.get("Station 1")->Active);
}

TEST_F(TonesTest, ChangedContentCarriesActiveByDescription) {
    dir.write("tones.cfg", kTwoSets);
    tones.readtones();
    rt.tone_table.set_active("Station 1", false);
    rt.tone_table.set_active("Station 2", false);

    // Station 1 changes its B tone and keeps its description, so it stays inactive. Station 2b is
    // a new description and starts active.
    dir.write("tones.cfg",
              "[Tone1]\ndescription = Station 1\natone = 1000\nbtone = 1500\n"
              "[Tone2]\ndescription = Station 2b\natone = 600\nbtone = 900\n");
    tones.readtones();
    EXPECT_TRUE(log.contains("tone config has changed & will now be updated"));
    EXPECT_FALSE(rt.tone_table.get("Station 1")->Active);
    EXPECT_EQ(rt.tone_table.get("Station 1")->Btone, 1500);
    EXPECT_TRUE(rt.tone_table.get("Station 2b")->Active);

    // The pending reactivations: one finds its set, one does not.
    double before = clock.now();
    // The delay passes on the fake clock, which must advance by exactly 15 s.
    tones.reset_tones(15.0, "Station 1");
    EXPECT_DOUBLE_EQ(clock.now() - before, 15.0);
    EXPECT_TRUE(rt.tone_table.get("Station 1")->Active);
    EXPECT_TRUE(log.contains("Adding Station 1 detection back to active after 15.0 second delay"));
    EXPECT_TRUE(log.contains("Successfully reactivated tone detection for 'Station 1'"));
    // Station 2 has been renamed, so there is no set to reactivate.
    tones.reset_tones(0, "Station 2");
    EXPECT_TRUE(log.contains("Cannot reactivate 'Station 2' - not found in current configuration (may "
                             "have been renamed or removed)"));
}

TEST_F(TonesTest, FaultyFilesLeaveTheTableAlone) {
    dir.write("tones.cfg", kTwoSets);
    tones.readtones();

    struct Case {
        const char* content;  // nullptr: no file
        const char* logged;
    };
    // Each faulty file must log its own cause plus the general update error, and must leave the
    // two sets from the first read in place.
    const Case cases[] = {
        {"[Tone1]\ndescription = Station 1\natone = 1000\n", "No option 'btone' in section: 'Tone1'"},
        {"[Longtone1]\ndescription = L\nlongtone = loud\n", "could not convert string to float"},
        {"[Tone1]\natone = 1\nbtone = 2\n[Tone1]\natone = 3\nbtone = 4\n",
         "tones.cfg warning - [Tone1] found more than once in tones.cfg.  Please fix tones.cfg file"},
        {"[Tone1]\natone = 1\nbtone = %(nothing)s\n", "Error in update_tone_config"},
        {"\xff\xfe[Tone1]\n", "Error in readtonefile"},
        {nullptr, "Error in readtonefile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        log.clear();
        if (c.content) {
            dir.write("tones.cfg", c.content);
        } else {
            std::filesystem::remove(dir / "tones.cfg");
        }
        tones.readtones();
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_TRUE(log.contains("Error in update_tone_config"));
        EXPECT_EQ(descriptions(), (std::vector<std::string>{"Station 1", "Station 2"}));
    }
    // The earlier content is still the one last applied: going back to it is no change.
    dir.write("tones.cfg", kTwoSets);
    log.clear();
    tones.readtones();
    EXPECT_TRUE(log.contains("tone config is unchanged"));
}

// One unreadable value must not cost every tone set: only its key takes the
// default, with a warning that names where it is.
TEST_F(TonesTest, UnreadableValueTakesItsDefaultAndTheOtherSetsStay) {
    // In Tone1, "50% off" is not valid interpolation, so only email_body falls back to its default
    // while record_seconds = 30 is still read. In Tone2, "%%" escapes the sign and gives "50%
    // off".
    dir.write(
        "tones.cfg",
        "[Tone1]\ndescription = Station 1\natone = 1000\nbtone = 1479\nemail_body = 50% off\n"
        "record_seconds = 30\n"
        "[Tone2]\ndescription = Station 2\natone = 600\nbtone = 900\nemail_body = 50%% off\n");
    tones.readtones();
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"Station 1", "Station 2"}));
    EXPECT_EQ(rt.tone_table.get("Station 1")->emailBody, "[d] Page Received at [t]");
    EXPECT_EQ(rt.tone_table.get("Station 1")->recordSeconds, 30);
    EXPECT_EQ(rt.tone_table.get("Station 2")->emailBody, "50% off");
    EXPECT_TRUE(
        log.contains("Unreadable value of 'email_body' in tone set [Tone1] - using its default"))
        << log.text();
}

// Two sets share the description Same. The table keeps one entry for it, at the first set's
// position, and takes the later set's values (atone 5).
TEST_F(TonesTest, DuplicateDescriptionsKeepFirstPlaceAndLastContent) {
    dir.write("tones.cfg",
              "[Tone1]\ndescription = Same\natone = 1\nbtone = 2\n"
              "[Tone2]\ndescription = Other\natone = 3\nbtone = 4\n"
              "[Tone3]\ndescription = Same\natone = 5\nbtone = 6\n");
    tones.readtones();
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"Same", "Other"}));
    EXPECT_EQ(rt.tone_table.get("Same")->Atone, 5);
    EXPECT_TRUE(log.contains("Updated ToneConfigDict with 2 tone sets"));
    EXPECT_TRUE(log.contains("tones.cfg warning - One or more duplicate Descriptions was found in "
                             "tones.cfg.  Please fix tones.cfg file and ensure each tone set has a "
                             "different Description"));
}

TEST_F(TonesTest, WaitsForAlertsWithoutLockAndGivesUpAfter120Seconds) {
    dir.write("tones.cfg", kTwoSets);
    tones.readtones();
    dir.write("tones.cfg", "[Tone1]\ndescription = New\natone = 1\nbtone = 2\n");

    // Alerts end after 30 s; meanwhile the table stays readable.
    const double alerts_end = clock.now() + 30;
    // readtones calls this hook repeatedly while it waits, advancing the fake clock each time. The
    // table must still hold the two old sets during every call, which shows they remain readable
    // while waiting.
    tones.alert_list_empty = [&] {
        EXPECT_EQ(rt.tone_table.size(), 2u);
        return clock.now() >= alerts_end;
    };
    tones.readtones();
    EXPECT_TRUE(log.contains("an alert is active - waiting to update tone config at "));
    EXPECT_TRUE(log.contains("no alerts active - updating tone config at "));
    EXPECT_EQ(descriptions(), std::vector<std::string>{"New"});

    // Alerts that never end: nothing changes, and the next refresh tries again.
    dir.write("tones.cfg", kTwoSets);
    // If alerts never end, readtones gives up after 120 s of fake time and leaves the table
    // unchanged.
    tones.alert_list_empty = [] { return false; };
    const double start = clock.now();
    log.clear();
    tones.readtones();
    EXPECT_GE(clock.now() - start, 120.0);
    EXPECT_LT(clock.now() - start, 121.0);
    EXPECT_TRUE(log.contains("trying to update tones due to active alerts - will try again at next "
                             "update interval"));
    EXPECT_EQ(descriptions(), std::vector<std::string>{"New"});
    // With the hook cleared, the next read applies the waiting file.
    tones.alert_list_empty = nullptr;
    log.clear();
    tones.readtones();
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"Station 1", "Station 2"}));
}

TEST_F(TonesTest, UpdatetonesTakesTheZelBranchOnlyWithAnApiKey) {
    dir.write("tones.cfg", kTwoSets);
    int zel_runs = 0;
    // The hook counts calls instead of fetching anything.
    tones.zel_updatetones = [&] { ++zel_runs; };
    // Without a zel API key, updatetones reads the local file, filling the table.
    tones.updatetones();
    EXPECT_EQ(zel_runs, 0);
    EXPECT_EQ(rt.tone_table.size(), 2u);
    // With a key set, updatetones calls the zel hook instead.
    rt.settings.update([](Settings& s) { s.zel_api_key = "k"; });
    tones.updatetones();
    EXPECT_EQ(zel_runs, 1);
}

// A local HTTP server answering every request with a fixed status and body, and
// noting the request target (an absolute address when it serves as a proxy).
class StubHttp {
public:
    // Poco's HTTPServer takes ownership of the factory and params it is given. status_ and body_
    // are set before start(), so no request can see them unset.
    StubHttp(int status, std::string body) {
        server_ = std::make_unique<Poco::Net::HTTPServer>(
            new Factory(*this), Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)),
            new Poco::Net::HTTPServerParams);
        status_ = status;
        body_ = std::move(body);
        server_->start();
    }
    // stopAll(true) also aborts connections still open, so a client waiting on the stub cannot
    // keep the destructor waiting.
    ~StubHttp() { server_->stopAll(true); }
    std::string url(const std::string& path = "/tones.cfg") const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    // Takes the same lock as the handler, which runs on the server's threads.
    std::string last_target() {
        std::scoped_lock lock(mutex_);
        return target_;
    }

private:
    struct Handler : Poco::Net::HTTPRequestHandler {
        explicit Handler(StubHttp& s) : stub(s) {}
        void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
            {
                std::scoped_lock lock(stub.mutex_);
                // For a request sent through a proxy, the URI is the full absolute address.
                stub.target_ = req.getURI();
            }
            resp.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(stub.status_));
            resp.setContentLength(static_cast<std::streamsize>(stub.body_.size()));
            resp.send() << stub.body_;
        }
        StubHttp& stub;
    };
    struct Factory : Poco::Net::HTTPRequestHandlerFactory {
        explicit Factory(StubHttp& s) : stub(s) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler(stub);
        }
        StubHttp& stub;
    };

    std::unique_ptr<Poco::Net::HTTPServer> server_;
    int status_;
    std::string body_;
    std::mutex mutex_;
    std::string target_;
};

constexpr const char* kLocal = "[Tone1]\ndescription = Local\natone = 1\nbtone = 2\n";
constexpr const char* kRemote = "[Tone1]\ndescription = Remote\natone = 3\nbtone = 4\n";

// Pads with ';' to a multiple of 8, the DES block size, then encrypts: 45 bytes get (8 − 45 % 8) %
// 8 = 3 added, making 48, while 48 bytes get none.
std::string encrypt_tone_file(std::string plain, const std::string& key) {
    plain.append((8 - plain.size() % 8) % 8, ';');
    return util::des_ecb_encrypt(key, plain);
}

TEST_F(TonesTest, RemoteFileReplacesLocalOne) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::string key;
        bool remote_used;
    };
    const std::string key = "s3cr3tK!";
    // Each case gives the stub's status and body, the key written to remote.cfg, and whether the
    // remote sets must replace the local ones. A replacement is also written back into tones.cfg.
    const Case cases[] = {
        {"plain", 200, kRemote, "", true},
        {"encrypted", 200, encrypt_tone_file(kRemote, key), key, true},
        // A key that DES refuses: the fetched bytes are used as they are.
        {"short key", 200, kRemote, "seven77", true},
        // A wrong key yields no text: the local file is used.
        {"wrong key", 200, encrypt_tone_file(kRemote, key), "wrongkey", false},
        {"error page", 404, "[Tone1]\ndescription = Missing\natone = 1\nbtone = 2\n", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubHttp server(c.status, c.body);
        dir.write("tones.cfg", kLocal);
        dir.write("remote.cfg", "[Remote]\nURL = " + server.url() + "\n" +
                                    (c.key.empty() ? "" : "key = " + c.key + "\n"));
        log.clear();
        tones.readtones();
        EXPECT_EQ(descriptions(), std::vector<std::string>{c.remote_used ? "Remote" : "Local"});
        EXPECT_EQ(log.contains("Successfully retrieved remote tone info at "), c.remote_used);
        EXPECT_EQ(dir.read("tones.cfg").find("Remote") != std::string::npos, c.remote_used);
        if (!c.key.empty()) {
            // The key must never appear in the log.
            EXPECT_FALSE(log.contains(c.key)) << log.text();
        }
    }
    EXPECT_TRUE(log.contains("Successfully retrieved local tone info at "));
}

TEST_F(TonesTest, UnparsableRemoteFileAppliesNothing) {
    StubHttp server(200, "this is no tone-set file\n");
    dir.write("tones.cfg", kLocal);
    dir.write("remote.cfg", "[Remote]\nURL = " + server.url() + "\n");
    // The fixture starts with an empty table. A fetched file that parses to nothing must leave it
    // empty and must not overwrite tones.cfg.
    tones.readtones();
    EXPECT_TRUE(log.contains("Error in readtonefile"));
    EXPECT_TRUE(log.contains("Error in update_tone_config"));
    EXPECT_EQ(rt.tone_table.size(), 0u);
    EXPECT_EQ(dir.read("tones.cfg"), kLocal);
}

TEST_F(TonesTest, SilentRemoteTimesOutToLocalFile) {
    // Listening but never answering: the connection is made, no reply comes.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    dir.write("tones.cfg", kLocal);
    dir.write("remote.cfg",
              "[Remote]\nURL = http://127.0.0.1:" + std::to_string(silent.address().port()) + "/t\n");
    tones.fetch_timeout_seconds = 0.5;
    tones.readtones();
    EXPECT_EQ(descriptions(), std::vector<std::string>{"Local"});
    EXPECT_TRUE(log.contains("Successfully retrieved local tone info at "));
    // A Tones built without the test's setting uses a 5 s fetch time-out.
    EXPECT_EQ(Tones(rt).fetch_timeout_seconds, 5.0);
}

TEST_F(TonesTest, ProxyServesHttpAddresses) {
    StubHttp proxy(200, kRemote);
    dir.write("tones.cfg", kLocal);
    // With a Proxy given, the request goes to the stub instead of the named host, carrying the
    // full address as its target.
    dir.write("remote.cfg",
              "[Remote]\nURL = http://tones.example/tones.cfg\nProxy = " + proxy.url("") + "\n");
    tones.readtones();
    EXPECT_EQ(descriptions(), std::vector<std::string>{"Remote"});
    EXPECT_EQ(proxy.last_target(), "http://tones.example/tones.cfg");
}

}  // namespace
}  // namespace hk::app
