#pragma once

// Copies an alert's MP3 files to the upload server, by FTP (upload_ftp_port 21,
// connecting to port 21) or SFTP (any other value, connecting to port 22),
// once and in the background. A failure stops the rest of the list; what was
// stored stays on the server.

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

class Uploader {
  public:
    static constexpr long kTimeoutSeconds = 30;
    using Opener = std::function<std::unique_ptr<RemoteConnection>(const RemoteLogin&)>;

    // Connections are opened with open_ftp / open_sftp unless a test hands in
    // its own openers.
    Uploader(app::Runtime& runtime, KnownHosts& known_hosts, Opener ftp = {}, Opener sftp = {});

    // Queues the upload of `files` on the task pool when server, user name and
    // password are all set; returns at once.
    void upload_files(const std::vector<std::string>& files);

    UploadResult uploadFTP(const std::string& ftp_server, const std::string& username,
                           const std::string& password, const std::vector<std::string>& files,
                           const std::string& remotepath = "");
    UploadResult uploadSFTP(const std::string& ftp_server, const std::string& username,
                            const std::string& password, const std::vector<std::string>& files,
                            const std::string& remotepath = "");

  private:
    app::Runtime& runtime_;
    Opener ftp_;
    Opener sftp_;
};

}  // namespace hk::deliver
