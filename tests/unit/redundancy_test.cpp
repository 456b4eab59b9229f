#include "deliver/redundancy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/runtime.h"
#include "fakes/captured_log.h"
#include "fakes/fake_clock.h"
#include "fakes/memory_file_server.h"
#include "fakes/recording_mail_sender.h"
#include "fakes/temp_dir.h"

namespace hk::deliver {
namespace {

const char* kServerCfg =
    "[Redundancy]\nfile_access = ftp\ntone_tracking_file = tones.txt\nredundant_delay = 10\n"
    "ftp_server = files.example\nftp_username = hkw\nftp_password = pw\nHKW_tracking_file = "
    "alive.txt\n"
    "redundant_admin_email = admin@example.org\n";

// The configuration with one line changed ("key = value") or dropped (value empty).
std::string with(std::string cfg, const std::string& key, const std::string& value) {
    auto start = cfg.find(key + " = ");
    auto end = cfg.find('\n', start) + 1;
    return cfg.replace(start, end - start, value.empty() ? "" : key + " = " + value + "\n");
}

class RedundancyTest : public ::testing::Test {
  protected:
    RedundancyTest() : runtime(clock, pool) {
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    ~RedundancyTest() override { std::filesystem::current_path(old_cwd); }

    std::unique_ptr<Redundancy> instance(const std::string& cfg) {
        dir.write("redundant.cfg", cfg);
        auto r = std::make_unique<Redundancy>(runtime, mail, known_hosts, server.opener());
        r->read_redundancy_file();
        return r;
    }

    test::TempDir dir;
    std::filesystem::path old_cwd;
    test::FakeClock clock{1'700'000'000.25};
    app::TaskPool pool{1};
    app::Runtime runtime;
    test::RecordingMailSender mail;
    test::MemoryFileServer server;
    KnownHosts known_hosts{"logfiles/known_hosts"};
    test::CapturedLog log;
};

TEST(TrackingTime, ShortestRoundTripWithFraction) {
    EXPECT_EQ(tracking_time(1700000000.0), "1700000000.0");
    EXPECT_EQ(tracking_time(1700000000.25), "1700000000.25");
    EXPECT_EQ(tracking_time(1734271234.1234567), "1734271234.1234567");
}

TEST_F(RedundancyTest, FileIsReadOnlyWhenComplete) {
    struct Case {
        const char* name;
        std::string cfg;
        bool redundant;
    };
    std::vector<Case> cases = {
        {"server access", kServerCfg, true},
        {"local access needs no server keys",
         "[x]\nfile_access = local\ntone_tracking_file = t.txt\nredundant_delay = 0\n", true},
        {"key names in any case",
         "[x]\nFILE_ACCESS = local\nTone_Tracking_File = t.txt\nRedundant_Delay = 3\n", true},
        {"server access without admin address", with(kServerCfg, "redundant_admin_email", ""),
         false},
        {"delay not an integer",
         "[x]\nfile_access = local\ntone_tracking_file = t.txt\nredundant_delay = ten\n", false},
        {"unknown access",
         "[x]\nfile_access = nfs\ntone_tracking_file = t.txt\nredundant_delay = 0\n", false},
        {"down time not a number",
         "[x]\nfile_access = local\ntone_tracking_file = t.txt\nredundant_delay = 0\n"
         "redundant_down_alert_time = soon\n",
         false},
        {"no section", "file_access = local\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int errors = log.count("Error in redundant config processing");
        size_t logins = server.logins().size();
        auto r = instance(c.cfg);
        EXPECT_EQ(r->redundant(), c.redundant);
        EXPECT_EQ(log.count("Error in redundant config processing"),
                  errors + (c.redundant ? 0 : 1));
        if (!c.redundant) {
            EXPECT_EQ(r->redundant_delay(), 0);
            EXPECT_EQ(server.logins().size(), logins);  // nothing cleared
            EXPECT_FALSE(r->check_period());
        }
    }
    std::filesystem::remove(dir / "redundant.cfg");
    auto none = std::make_unique<Redundancy>(runtime, mail, known_hosts, server.opener());
    none->read_redundancy_file();
    EXPECT_FALSE(none->redundant());
}

TEST_F(RedundancyTest, DefaultsAndHowTheServerIsReached) {
    auto r = instance(kServerCfg);
    auto c = r->config();
    EXPECT_EQ(c.redundant_instance_alias, "HKW delay of 10 seconds");
    EXPECT_EQ(c.redundant_down_alert_time, 300.0);
    EXPECT_EQ(r->redundant_delay(), 10);
    EXPECT_NEAR(*r->check_period(), 99.0, 1e-9);
    ASSERT_EQ(server.logins().size(), 1u);
    EXPECT_EQ(server.logins()[0].port, 21);
    EXPECT_EQ(server.logins()[0].timeout_seconds, 10);

    auto sftp = instance(std::string(kServerCfg) + "ftp_port = 22\n");
    auto ftp = instance(std::string(kServerCfg) + "ftp_port = 2121\n");
    EXPECT_EQ(server.logins()[1].port, 22);
    EXPECT_EQ(server.logins()[2].port, 2121);
}

TEST_F(RedundancyTest, StartClearsToneFileAndKeepsOrCreatesHeartbeatFile) {
    server.put("tones.txt", "Station 1\t1699999990.0\n");
    instance(kServerCfg);
    EXPECT_EQ(server.get("tones.txt"), "");
    EXPECT_TRUE(server.has("alive.txt"));
    EXPECT_TRUE(log.contains("successfully created alive.txt on files.example"));
    EXPECT_TRUE(
        log.contains("successfully cleared remote tone tracking file tones.txt on files.example"));

    server.put("alive.txt", "other\t1699999990.0\n");
    instance(kServerCfg);
    EXPECT_EQ(server.get("alive.txt"), "other\t1699999990.0\n");
    EXPECT_EQ(log.count("successfully created"), 1);

    server.reachable = false;
    auto r = instance(kServerCfg);
    EXPECT_TRUE(r->redundant());  // still coordinated; the files just could not be cleared
    EXPECT_TRUE(log.contains("Could not clear tones.txt or alive.txt on files.example"));
}

TEST_F(RedundancyTest, PrimaryPrunesServerFileAndAppendsItsPage) {
    auto r = instance(with(kServerCfg, "redundant_delay", "0"));
    const double now = clock.now();
    server.put("tones.txt", "old\t" + tracking_time(now - 7201) + "\n" + "fresh\t" +
                                tracking_time(now - 100) + "\r\n" + "no tab here\n" +
                                "bad\tsoon\n" + "last\t" + tracking_time(now - 5));
    EXPECT_TRUE(r->update_tracking_file("tones.txt", "Station 1", now));
    EXPECT_EQ(server.get("tones.txt"), "fresh\t" + tracking_time(now - 100) + "\r\n" + "last\t" +
                                           tracking_time(now - 5) + "\n" +
                                           "Station 1\t1700000000.25\n");

    server.reachable = false;
    EXPECT_FALSE(r->update_tracking_file("tones.txt", "Station 2", now));
    EXPECT_TRUE(log.contains("Could not write remote file tones.txt"));
}

TEST_F(RedundancyTest, LocalFileDelayedCheckFindsPrimaryPageWithin60Seconds) {
    const std::string local =
        "[Redundancy]\nfile_access = local\ntone_tracking_file = shared/tones.txt\nredundant_delay "
        "= 10\n";
    std::filesystem::create_directories(dir / "shared");
    dir.write("shared/tones.txt", "left from last run\t1.0\n");
    auto delayed = instance(local);
    auto primary = instance(with(local, "redundant_delay", "0"));
    EXPECT_EQ(dir.read("shared/tones.txt"), "");
    EXPECT_TRUE(log.contains("successfully cleared shared/tones.txt"));
    EXPECT_FALSE(primary->check_period());  // no heartbeat file with local access

    const double heard = clock.now();
    primary->update_tracking_file("shared/tones.txt", "Station 2",
                                  heard - 3 * 3600);  // never pruned
    primary->update_tracking_file("shared/tones.txt", "Station 1", heard);
    EXPECT_EQ(dir.read("shared/tones.txt"),
              "Station 2\t" + tracking_time(heard - 3 * 3600) + "\nStation 1\t1700000000.25\n");

    struct Case {
        const char* name;
        std::string description;
        double heard_here;
        bool abort;
    };
    std::vector<Case> cases = {
        {"1.5 s later", "Station 1", heard + 1.5, true},
        {"59 s earlier", "Station 1", heard - 59, true},
        {"61 s later", "Station 1", heard + 61, false},
        {"other tone set", "Station 10", heard, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> abort{false};
        double before = clock.now();
        delayed->delayed_check(c.description, c.heard_here, abort);
        EXPECT_EQ(clock.now() - before, 10.0);
        EXPECT_EQ(abort.load(), c.abort);
    }
    EXPECT_EQ(log.count("Found duplicate tone detection: Station 1 at 1700000000.25"), 2);
    EXPECT_EQ(log.count("Duplicate tone detected - requesting recording abort for Station 1"), 2);

    std::filesystem::remove(dir / "shared/tones.txt");
    std::atomic<bool> abort{false};
    delayed->delayed_check("Station 1", heard, abort);
    EXPECT_FALSE(abort.load());
    EXPECT_TRUE(log.contains("Could not check for redundant tone detection"));
}

TEST_F(RedundancyTest, HeartbeatReportsSilentInstanceOnceAndItsReturnOnce) {
    auto a = instance(std::string(kServerCfg) + "redundant_instance_alias = A\n");
    auto b = instance(with(kServerCfg, "redundant_delay", "0") + "redundant_instance_alias = B\n");
    server.put("alive.txt", "");

    a->redundant_HKW_check();
    EXPECT_TRUE(log.contains("empty file, adding this entry"));
    b->redundant_HKW_check();
    EXPECT_EQ(server.get("alive.txt"), "A\t1700000000.25\nB\t1700000000.25\n");

    // B goes silent; A checks every 99 s.
    for (int i = 1; i <= 5; ++i) {
        clock.advance(99);
        a->redundant_HKW_check();
    }
    ASSERT_EQ(mail.calls().size(), 1u);
    EXPECT_EQ(mail.calls()[0].to, "admin@example.org");
    EXPECT_EQ(mail.calls()[0].subject, "B Harkwell down ");
    EXPECT_EQ(mail.calls()[0].body, "Harkwell instance B has not been heard from for 6 minutes");
    EXPECT_EQ(server.get("alive.txt"),
              "A\t" + tracking_time(clock.now()) + "\nB\t1700000000.25\t1\n");
    EXPECT_TRUE(log.contains("notification for B already sent"));

    b->redundant_HKW_check();
    b->redundant_HKW_check();
    ASSERT_EQ(mail.calls().size(), 2u);
    EXPECT_EQ(mail.calls()[1].subject, "B Harkwell back up ");
    EXPECT_EQ(mail.calls()[1].body, "Harkwell instance B is back online.");
    EXPECT_EQ(server.get("alive.txt"),
              "A\t" + tracking_time(clock.now()) + "\nB\t" + tracking_time(clock.now()) + "\n");
}

TEST_F(RedundancyTest, HeartbeatMinutesAndUnreadableLines) {
    auto a = instance(std::string(kServerCfg) + "redundant_instance_alias = A\n");
    const double now = clock.now();
    // 301 s silent: reported with 5 whole minutes; a line without a tab is dropped.
    server.put("alive.txt",
               "garbage line\nB\t" + tracking_time(now - 301) + "\nC\t" + tracking_time(now - 10));
    a->redundant_HKW_check();
    ASSERT_EQ(mail.calls().size(), 1u);
    EXPECT_EQ(mail.calls()[0].body, "Harkwell instance B has not been heard from for 5 minutes");
    EXPECT_EQ(server.get("alive.txt"), "B\t" + tracking_time(now - 301) + "\t1\nC\t" +
                                           tracking_time(now - 10) + "\nA\t1700000000.25\n");

    // A time that is not a number: no notice and no rewrite.
    const std::string bad = "D\t" + tracking_time(now - 1000) + "\nE\tyesterday\n";
    server.put("alive.txt", bad);
    a->redundant_HKW_check();
    EXPECT_EQ(mail.calls().size(), 1u);
    EXPECT_EQ(server.get("alive.txt"), bad);

    server.reachable = false;
    a->redundant_HKW_check();
    EXPECT_TRUE(log.contains("Failed to write HKW tracking file to remote server"));
}

}  // namespace
}  // namespace hk::deliver
