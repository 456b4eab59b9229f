/*
 * Tests Uploader directly. The port setting chooses the protocol and port, any empty server, user
 * or password stops everything, and files go up in order under their base names over one login per
 * call. A missing file ends the batch with a single error. The fixture writes three audio files
 * whose contents are their own names and counts log lines through a captured log. It wraps both
 * openers so each connection records its protocol and wakes the waiting test through a shared
 * mutex and condition variable.
 */
#include "deliver/uploader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/runtime.h"
#include "fakes/captured_log.h"
#include "fakes/fake_clock.h"
#include "fakes/memory_file_server.h"
#include "fakes/temp_dir.h"

namespace hk::deliver {
namespace {

class UploaderTest : public ::testing::Test {
  protected:
    UploaderTest() : runtime(clock, pool) {
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        std::filesystem::create_directories("audio");
        for (const char* name : {"A_1.mp3", "B_2.mp3", "C_3.mp3"})
            dir.write(std::string("audio/") + name, name);
    }
    ~UploaderTest() override { std::filesystem::current_path(old_cwd); }

    // Openers that note the protocol and wake the test.
    Uploader uploader() {
        // The outer lambda fixes the protocol label; the inner one is the opener handed to
        // Uploader. It opens through the server, records the label under the lock, and notifies
        // after releasing it.
        auto opener = [this](const char* protocol) {
            return [this, protocol](const RemoteLogin& login) {
                auto connection = server.open(login);
                {
                    std::scoped_lock lock(mutex);
                    protocols.push_back(protocol);
                }
                cv.notify_all();
                return connection;
            };
        };
        // The FTP opener is passed first and the SFTP opener second.
        return Uploader(runtime, known_hosts, opener("ftp"), opener("sftp"));
    }

    // Uploads queued on the pool hold the uploader and the server: wait until
    // `n` of them have finished before either goes away.
    void wait_for_finished_uploads(int n) {
        // Counts both the FTP and the SFTP "upload function returning" lines, since both contain
        // this text. Waits up to about 30 s.
        for (int i = 0; i < 3000 && log.count("upload function returning") < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(log.count("upload function returning"), n);
    }

    void settings(const std::string& server_name, long long port, const std::string& user,
                  const std::string& password, const std::string& remote = "") {
        runtime.settings.update([&](app::Settings& s) {
            s.upload_ftp_server = server_name;
            s.upload_ftp_port = port;
            s.upload_ftp_username = user;
            s.upload_ftp_password = password;
            s.upload_ftp_remote_path = remote;
        });
    }

    test::TempDir dir;
    std::filesystem::path old_cwd;
    test::FakeClock clock;
    app::TaskPool pool{2};
    app::Runtime runtime;
    KnownHosts known_hosts{"logfiles/known_hosts"};
    test::MemoryFileServer server;
    test::CapturedLog log;
    // Shared with pool threads: the openers write protocols while the test waits and reads them.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> protocols;
};

const std::vector<std::string> kFiles = {"./audio/A_1.mp3", "./audio/B_2.mp3", "./audio/C_3.mp3"};

// Port 21 uses FTP on 21. Any other setting uses SFTP, and the login port is 22 even when the
// setting is 2222.
TEST_F(UploaderTest, PortSelectsProtocolAndConnectionPort) {
    auto up = uploader();
    struct Case {
        long long setting;
        const char* protocol;
        long long port;
    };
    for (const auto& c : std::vector<Case>{{21, "ftp", 21}, {2222, "sftp", 22}, {22, "sftp", 22}}) {
        SCOPED_TRACE(c.setting);
        settings("files.example", c.setting, "hkw", "pw", "incoming");
        up.upload_files(kFiles);
        // upload_files runs on the pool, so the test waits for the opener's notification before
        // checking what was recorded.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return !protocols.empty(); }));
        EXPECT_EQ(protocols.back(), c.protocol);
        // Cleared so the next case's wait sees only its own connection.
        protocols.clear();
        EXPECT_EQ(server.logins().back().port, c.port);
        EXPECT_EQ(server.logins().back().timeout_seconds, 30);
    }
    EXPECT_EQ(log.count("FTP UPLOAD STARTS HERE"), 3);
    // Uploads queued on the pool still use the uploader and server, so they must finish before the
    // test ends.
    wait_for_finished_uploads(3);
}

// Each row leaves exactly one of server, user or password empty, all on port 21.
TEST_F(UploaderTest, NothingWithoutServerUserOrPassword) {
    auto up = uploader();
    for (auto [s, u, p] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"", "hkw", "pw"}, {"files.example", "", "pw"}, {"files.example", "hkw", ""}}) {
        settings(s, 21, u, p);
        up.upload_files(kFiles);
    }
    EXPECT_EQ(log.count("FTP UPLOAD STARTS HERE"), 0);
    EXPECT_TRUE(server.logins().empty());
}

TEST_F(UploaderTest, FilesGoInOrderUnderTheirBaseNamesOverOneConnection) {
    auto up = uploader();
    for (const std::string remote : {"", "incoming/", "/srv/alerts"}) {
        SCOPED_TRACE(remote);
        size_t before = server.logins().size();
        // uploadFTP and uploadSFTP run synchronously on the test thread and return their result
        // directly.
        auto ftp = up.uploadFTP("files.example", "hkw", "pw", kFiles, remote);
        EXPECT_EQ(server.logins().back().password, "pw");
        EXPECT_EQ(ftp.success, 1);
        EXPECT_EQ(ftp.text, "audio file(s) uploaded to files.example");
        auto sftp = up.uploadSFTP("files.example", "hkw", "pw", kFiles, remote);
        EXPECT_EQ(sftp.success, 1);
        // One login per call, whatever the number of files.
        EXPECT_EQ(server.logins().size(), before + 2);
    }
    const auto stored = server.stored();
    EXPECT_EQ(std::vector<std::string>(stored.begin(), stored.begin() + 3),
              (std::vector<std::string>{"A_1.mp3", "B_2.mp3", "C_3.mp3"}));
    // Each remote setting stores six files (three per protocol), so index 6 starts the second
    // setting and index 12 the third. "incoming/" gains no extra slash, and "/srv/alerts" gets one
    // added.
    EXPECT_EQ(stored[6], "incoming/A_1.mp3");
    EXPECT_EQ(stored[12], "/srv/alerts/A_1.mp3");
    // The stored content is what the fixture wrote, the file's own name.
    EXPECT_EQ(server.get("/srv/alerts/C_3.mp3"), "C_3.mp3");
    EXPECT_EQ(log.count("./audio/B_2.mp3 uploaded to files.example"), 3);
    EXPECT_EQ(log.count("./audio/B_2.mp3 successfully uploaded via SFTP to files.example"), 3);
    EXPECT_EQ(log.count(" - FTP upload function returning"), 3);
    EXPECT_EQ(log.count("SFTP upload function returning"), 3);
    EXPECT_FALSE(log.contains("pw"));  // the password is never logged
}

// B_2 is removed, so each protocol stores A_1, fails at B_2 and never tries C_3.
TEST_F(UploaderTest, MissingFileStopsTheRestAndLogsOneError) {
    auto up = uploader();
    std::filesystem::remove("audio/B_2.mp3");
    using Upload =
        UploadResult (Uploader::*)(const std::string&, const std::string&, const std::string&,
                                   const std::vector<std::string>&, const std::string&);
    // Member pointers let the same checks run against both upload methods.
    for (Upload upload : {&Uploader::uploadFTP, &Uploader::uploadSFTP}) {
        int errors = log.count(" - ERROR - ");
        auto result = (up.*upload)("files.example", "hkw", "pw", kFiles, "");
        EXPECT_EQ(result.success, 0);
        EXPECT_EQ(result.text, "Failed to upload to files.example");
        // Exactly one ERROR line per failed call.
        EXPECT_EQ(log.count(" - ERROR - "), errors + 1);
    }
    EXPECT_EQ(server.stored(), (std::vector<std::string>{"A_1.mp3", "A_1.mp3"}));
    EXPECT_EQ(log.count("Error uploading to files.example"), 2);

    // An unreachable server also yields success 0.
    server.reachable = false;
    EXPECT_EQ(up.uploadFTP("files.example", "hkw", "pw", kFiles, "").success, 0);
}

}  // namespace
}  // namespace hk::deliver
