/*
 * Tests that AlertServices::upload_files records each pager group's upload as a Delivery event:
 * first one pending event per group, then one outcome per group in the same order. The fixture
 * wires a Runtime with a fake clock and a two-thread pool to an in-memory file server and a
 * recording event sink. It also switches into a temporary directory because the uploaded paths are
 * relative. Outcomes arrive from pool threads, so the test polls the sink until every page has
 * both of its events.
 */
#include "detect/remote_file_seams.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/runtime.h"
#include "deliver/known_hosts.h"
#include "fakes/fake_clock.h"
#include "fakes/memory_file_server.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"

namespace hk::detect {
namespace {

// Each page of an alert has its upload on record: pending when queued, then
// sent when its file was stored, failed with the reason otherwise.
class UploadEventsTest : public ::testing::Test {
  protected:
    // The working directory is changed before audio is created, and the sink is added before
    // connect_uploads, so no event published by the upload wiring is missed.
    UploadEventsTest() : runtime(clock, pool) {
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        std::filesystem::create_directories("audio");
        runtime.events.add(sink);
        connect_uploads(runtime, services, uploader);
    }
    // Restores the directory before the members are destroyed, which happens after this body runs,
    // so the temporary directory is not still the cwd when it is removed.
    ~UploadEventsTest() override { std::filesystem::current_path(old_cwd); }

    // The cases show port 21 selects FTP and any other port SFTP.
    void settings(long long port) {
        runtime.settings.update([&](app::Settings& s) {
            s.upload_ftp_server = "files.example";
            s.upload_ftp_port = port;
            s.upload_ftp_username = "hkw";
            s.upload_ftp_password = "pw";
        });
    }

    // The events from index `from` on, once every page's outcome is in.
    std::vector<app::Event> finished(std::size_t from, std::size_t pages) {
        // Polls every 10 ms, up to 3000 times (about 30 s), for two events per page after index
        // from. On timeout it returns what arrived, and the caller's size check fails.
        auto events = sink->events();
        for (int i = 0; i < 3000 && events.size() < from + 2 * pages; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            events = sink->events();
        }
        return {events.begin() + static_cast<std::ptrdiff_t>(from), events.end()};
    }

    test::TempDir dir;
    std::filesystem::path old_cwd;
    test::FakeClock clock;
    // Two threads, so uploads run off the test thread and outcome events arrive asynchronously.
    app::TaskPool pool{2};
    app::Runtime runtime;
    deliver::KnownHosts known_hosts{"logfiles/known_hosts"};
    test::MemoryFileServer server;
    // The same in-memory server stands behind both the FTP and the SFTP opener.
    deliver::Uploader uploader{runtime, known_hosts, server.opener(), server.opener()};
    std::shared_ptr<test::RecordingEventSink> sink = std::make_shared<test::RecordingEventSink>();
    AlertServices services;
    const std::vector<PagerGroup> groups = {
        {"Station 1", 100.0}, {"Station 2", 101.0}, {"Station 3", 102.0}};
    // Relative to the temporary working directory, one file per group in the same order.
    const std::vector<std::string> paths = {"./audio/S1.mp3", "./audio/S2.mp3", "./audio/S3.mp3"};
};

TEST_F(UploadEventsTest, EachPageGetsItsOutcome) {
    struct Case {
        long long port;
        std::vector<std::string> on_disk;
        bool reachable;
        std::vector<std::string> states;
        std::vector<std::string> reasons;
    };
    // Once one page fails, every later page in the batch gets this reason instead of being tried.
    const std::string later = "not sent after an earlier failure";
    const std::vector<Case> cases = {
        {21, {"S1", "S2", "S3"}, true, {"sent", "sent", "sent"}, {"", "", ""}},
        {2222,
         {"S1", "S3"},
         true,
         {"sent", "failed", "failed"},
         {"", "could not read ./audio/S2.mp3", later}},
        {21,
         {"S1", "S2", "S3"},
         false,
         {"failed", "failed", "failed"},
         {"connection refused", later, later}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.states[1] + " " + std::to_string(c.port));
        // Event count before this case, so each case reads only its own events from the shared
        // sink.
        const std::size_t before = sink->events().size();
        // Rebuilds audio so files written by an earlier case do not leak into this one.
        std::filesystem::remove_all("audio");
        std::filesystem::create_directories("audio");
        for (const auto& name : c.on_disk) dir.write("audio/" + name + ".mp3", name);
        server.reachable = c.reachable;
        settings(c.port);

        services.upload_files(groups, paths);
        auto events = finished(before, groups.size());
        ASSERT_EQ(events.size(), 2 * groups.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            // All pending events come first in group order, then all outcomes in the same order.
            const auto& pending = events[i];
            const auto& done = events[groups.size() + i];
            EXPECT_EQ(pending.type, app::EventType::Delivery);
            EXPECT_EQ(pending.state, "pending");
            EXPECT_EQ(pending.page.description, groups[i].description);
            EXPECT_EQ(pending.page.alert_time, groups[i].alert_time);
            EXPECT_EQ(pending.channel, "upload");
            // The detail names the protocol chosen by the port.
            EXPECT_EQ(pending.detail, c.port == 21 ? "FTP" : "SFTP");
            EXPECT_EQ(pending.target, "files.example");
            EXPECT_EQ(done.delivery_id, pending.delivery_id);
            EXPECT_EQ(done.page, pending.page);
            EXPECT_EQ(done.state, c.states[i]);
            EXPECT_EQ(done.reason, c.reasons[i]);
        }
    }
}

// Without a server setting, upload_files neither publishes any event nor logs in.
TEST_F(UploadEventsTest, NoUploadNoRecord) {
    services.upload_files(groups, paths);  // no server set
    EXPECT_TRUE(sink->events().empty());
    EXPECT_TRUE(server.logins().empty());
}

}  // namespace
}  // namespace hk::detect
