#pragma once

// One open connection to a file server (FTP or SFTP) for the uploads and the
// redundancy tracking files. Paths are relative to the login directory unless
// they begin with "/". Every operation throws std::runtime_error on failure;
// the message never holds the password.

#include <memory>
#include <string>
#include <string_view>

namespace hk::deliver {

// Whether the trust-on-first-use lines of an SFTP connection are logged.
enum class HostKeyLog { Info, Debug, None };

struct RemoteLogin {
    std::string server;
    long long port = 21;
    std::string username;
    std::string password;
    long timeout_seconds = 30;
    HostKeyLog host_key_log = HostKeyLog::Info;
};

class RemoteConnection {
  public:
    virtual ~RemoteConnection() = default;
    // Replaces the file's whole content.
    virtual void store(const std::string& path, std::string_view bytes) = 0;
    virtual std::string fetch(const std::string& path) = 0;
    virtual bool exists(const std::string& path) = 0;
    // Ends the session politely (QUIT, SFTP close); the destructor closes
    // whatever is left.
    virtual void close() = 0;
};

// `directory` + "/" + `name`; an empty directory is the login directory.
std::string remote_join(const std::string& directory, const std::string& name);

}  // namespace hk::deliver
