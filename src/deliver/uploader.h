#pragma once

// Copies an alert's MP3 files to the upload server, by FTP (upload_ftp_port 21,
// connecting to port 21) or SFTP (any other value, connecting to port 22),
// once and in the background. A failure stops the rest of the list; what was
// stored stays on the server.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deliver/known_hosts.h"
#include "deliver/remote_connection.h"

namespace hk::app {
struct Runtime;
}

namespace hk::deliver {

struct UploadResult {
    int success = 0;  // 1 or 0
    std::string text;
};

// What became of one upload, for those who keep a record of deliveries.
struct UploadOutcome {
    UploadResult result;
    std::size_t stored = 0;  // files stored, from the front of the list
    std::string error;       // why the upload stopped; empty when all were stored
};

// Told about one queued upload: `starting` on the caller's thread just before
// the upload is queued (with "FTP" or "SFTP" and the server), `done` once it
// has ended, on the worker (or at once when it could not be queued).
struct UploadReport {
    std::function<void(const std::string& protocol, const std::string& server)> starting;
    std::function<void(const UploadOutcome&)> done;
};

class Uploader {
  public:
    static constexpr long kTimeoutSeconds = 30;
    using Opener = std::function<std::unique_ptr<RemoteConnection>(const RemoteLogin&)>;

    // Connections are opened with open_ftp / open_sftp unless a test hands in
    // its own openers.
    Uploader(app::Runtime& runtime, KnownHosts& known_hosts, Opener ftp = {}, Opener sftp = {});

    // Queues the upload of `files` on the task pool when server, user name and
    // password are all set; returns at once.
    void upload_files(const std::vector<std::string>& files, UploadReport report = {});

    UploadResult uploadFTP(const std::string& ftp_server, const std::string& username,
                           const std::string& password, const std::vector<std::string>& files,
                           const std::string& remotepath = "");
    UploadResult uploadSFTP(const std::string& ftp_server, const std::string& username,
                            const std::string& password, const std::vector<std::string>& files,
                            const std::string& remotepath = "");

  private:
    enum class Protocol { Ftp, Sftp };

    // The sequence both protocols share: one login, the files in list order,
    // the first failure ends it.
    UploadOutcome upload(Protocol protocol, const std::string& ftp_server,
                         const std::string& username, const std::string& password,
                         const std::vector<std::string>& files, const std::string& remotepath);

    app::Runtime& runtime_;
    Opener ftp_;
    Opener sftp_;
};

}  // namespace hk::deliver
