/*
 * Sends local audio files to the configured upload server over FTP or SFTP. upload_files reads the
 * settings, picks the protocol from the port, announces the start, and queues the transfer on the
 * runtime's task pool, which reports the outcome through the done callback; uploadFTP and
 * uploadSFTP run the same transfer synchronously. upload opens one connection through the injected
 * or default opener and stores each file under its base name in the remote directory. Any
 * exception becomes a failed result, which keeps the count of files stored before it.
 */
#include "deliver/uploader.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/log.h"
#include "app/runtime.h"
#include "deliver/ftp_connection.h"
#include "deliver/sftp_connection.h"

namespace hk::deliver {

namespace {

std::string base_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Open failures and stream errors throw; upload turns that into a failed result for the whole
// batch.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("could not read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("could not read " + path);
    return ss.str();
}

// The message names only the server, never the user or password.
UploadResult uploaded(const std::string& server) {
    return {1, "audio file(s) uploaded to " + server};
}

UploadResult failed(const std::string& server, const std::exception& e) {
    LOG_EXCEPTION("Error uploading to " + server, e);
    return {0, "Failed to upload to " + server};
}

}  // namespace

Uploader::Uploader(app::Runtime& runtime, KnownHosts& known_hosts, Opener ftp, Opener sftp)
    : runtime_(runtime), ftp_(std::move(ftp)), sftp_(std::move(sftp)) {
    // Openers left empty fall back to open_ftp and open_sftp; the SFTP lambda holds known_hosts by
    // reference, so the KnownHosts must outlive this Uploader.
    if (!ftp_) ftp_ = open_ftp;
    if (!sftp_)
        sftp_ = [&known_hosts](const RemoteLogin& login) { return open_sftp(login, known_hosts); };
}

void Uploader::upload_files(const std::vector<std::string>& files, UploadReport report) {
    auto settings = runtime_.settings.get();
    // If the server, the user name or the password is empty, nothing is uploaded and neither
    // callback runs.
    if (settings->upload_ftp_server.empty() || settings->upload_ftp_username.empty() ||
        settings->upload_ftp_password.empty()) {
        return;
    }
    LOG_INFO("FTP UPLOAD STARTS HERE");
    std::string server = settings->upload_ftp_server;
    std::string user = settings->upload_ftp_username;
    std::string password = settings->upload_ftp_password;
    std::string remote = settings->upload_ftp_remote_path;
    // Port 21 selects FTP and every other port selects SFTP; the configured port is not passed on,
    // so port 2222 still connects over SFTP to 22.
    const Protocol protocol = settings->upload_ftp_port == 21 ? Protocol::Ftp : Protocol::Sftp;
    if (report.starting) report.starting(protocol == Protocol::Ftp ? "FTP" : "SFTP", server);
    // The lambda captures the settings values and the file list by value, so the task does not
    // depend on the caller's data, but it also captures `this`, so the Uploader must outlive
    // queued tasks.
    auto queued = runtime_.task_pool.run_async(
        protocol == Protocol::Ftp ? "uploadFTP" : "uploadSFTP",
        [this, protocol, server, user, password, files, remote, done = report.done] {
            auto outcome = upload(protocol, server, user, password, files, remote);
            if (done) done(outcome);
        });
    // When the pool refuses the task, a caller with a done callback still gets a failed outcome
    // with zero files stored.
    if (!queued && report.done) {
        UploadOutcome outcome;
        outcome.result = {0, "Failed to upload to " + server};
        outcome.error = "could not be queued";
        report.done(outcome);
    }
}

UploadResult Uploader::uploadFTP(const std::string& ftp_server, const std::string& username,
                                 const std::string& password, const std::vector<std::string>& files,
                                 const std::string& remotepath) {
    return upload(Protocol::Ftp, ftp_server, username, password, files, remotepath).result;
}

UploadResult Uploader::uploadSFTP(const std::string& ftp_server, const std::string& username,
                                  const std::string& password,
                                  const std::vector<std::string>& files,
                                  const std::string& remotepath) {
    return upload(Protocol::Sftp, ftp_server, username, password, files, remotepath).result;
}

UploadOutcome Uploader::upload(Protocol protocol, const std::string& ftp_server,
                               const std::string& username, const std::string& password,
                               const std::vector<std::string>& files,
                               const std::string& remotepath) {
    const bool ftp = protocol == Protocol::Ftp;
    UploadOutcome outcome;
    try {
        // The login uses port 21 or 22 and kTimeoutSeconds instead of the RemoteLogin defaults.
        auto connection = (ftp ? ftp_ : sftp_)(
            RemoteLogin{ftp_server, ftp ? 21 : 22, username, password, kTimeoutSeconds});
        for (const auto& audio_file : files) {
            std::string name = base_name(audio_file);
            if (ftp) {
                LOG_DEBUG("Uploading {} to {} with command STOR {}", audio_file, ftp_server, name);
            } else {
                LOG_DEBUG("Uploading {} to {} at {} with command put {}", audio_file, ftp_server,
                          remotepath, audio_file);
            }
            // Each file is read whole into memory. A failure stops the loop and leaves earlier
            // files on the server, with outcome.stored holding their count.
            std::string bytes = read_file(audio_file);
            // For example, remotepath "audio" and file "/tmp/a.wav" give "audio/a.wav"; an empty
            // remotepath stores into the login directory.
            connection->store(remote_join(remotepath, name), bytes);
            ++outcome.stored;
            if (ftp) {
                LOG_INFO("{} uploaded to {}", audio_file, ftp_server);
            } else {
                LOG_INFO("{} successfully uploaded via SFTP to {}", audio_file, ftp_server);
            }
        }
        // close() ends the session cleanly; when an exception skips it, the connection's
        // destructor closes what is left.
        connection->close();
        LOG_DEBUG("{} upload function returning", ftp ? "FTP" : "SFTP");
        outcome.result = uploaded(ftp_server);
    } catch (const std::exception& e) {
        outcome.result = failed(ftp_server, e);
        outcome.error = e.what();
    }
    return outcome;
}

}  // namespace hk::deliver
