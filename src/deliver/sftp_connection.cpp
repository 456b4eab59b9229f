/*
 * Opens an SFTP session with libssh for one RemoteLogin and serves store, fetch and exists over
 * it. open sets the options, connects, checks the server's host key against the KnownHosts store,
 * logs in with the password, and only after that login writes the key of a host it did not know
 * into the store, then starts the SFTP subsystem. Each file operation gets its channel through
 * checked(), so a call after close() throws instead of using a freed handle. Errors become
 * std::runtime_error through fail, which appends libssh's session text, or sftp_fail, which turns
 * SFTP status codes into short phrases.
 */
#include "deliver/sftp_connection.h"

#include <fcntl.h>

#include <algorithm>
#include <stdexcept>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "app/log.h"

namespace hk::deliver {

namespace {

// With HostKeyLog::None neither branch runs, so the line is dropped.
void log_host_key(HostKeyLog how, const char* text) {
    if (how == HostKeyLog::Info) LOG_INFO("{}", text);
    if (how == HostKeyLog::Debug) LOG_DEBUG("{}", text);
}

class SftpConnection : public RemoteConnection {
  public:
    // Throwing here means a constructed object always starts with a session; only close() sets
    // session_ to null.
    SftpConnection() : session_(ssh_new()) {
        if (!session_) throw std::runtime_error("could not create an SSH session");
    }

    // close() checks and nulls both handles, so an explicit close followed by destruction frees
    // nothing twice.
    ~SftpConnection() override { close(); }

    void open(const RemoteLogin& login, KnownHosts& known_hosts) {
        known_hosts.ensure_exists();
        const std::string store = known_hosts.path().string();
        long port = static_cast<long>(login.port);
        // libssh reads SSH_OPTIONS_TIMEOUT through a pointer to long, so the value is copied into
        // a local of that type.
        long timeout = login.timeout_seconds;
        int no = 0;
        // The global known-hosts file is pointed at /dev/null and the user's SSH config is not
        // processed, so only the KnownHosts file decides whether a host is trusted and no outside
        // configuration changes the host, port or user.
        if (ssh_options_set(session_, SSH_OPTIONS_HOST, login.server.c_str()) < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_PORT, &port) < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_USER, login.username.c_str()) < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout) < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, store.c_str()) < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0) {
            fail("could not set the SSH options");
        }
        if (ssh_connect(session_) != SSH_OK) fail("could not connect to " + login.server);

        bool new_host = false;
        // A host missing from the store, or a store file that is absent, is trusted on first use;
        // a changed or different-type key throws directly rather than through fail, so the message
        // names the store file instead of libssh's text.
        switch (ssh_session_is_known_server(session_)) {
            case SSH_KNOWN_HOSTS_OK:
                break;
            case SSH_KNOWN_HOSTS_UNKNOWN:
            case SSH_KNOWN_HOSTS_NOT_FOUND:
                log_host_key(login.host_key_log, "New host - will accept any host key");
                new_host = true;
                break;
            case SSH_KNOWN_HOSTS_CHANGED:
            case SSH_KNOWN_HOSTS_OTHER:
                throw std::runtime_error("host key of " + login.server +
                                         " does not match the key stored in " + store);
            // Any other state, such as a failure to read the store, ends the connection.
            default:
                fail("could not check the host key of " + login.server);
        }

        // A null user name makes libssh use the user set with SSH_OPTIONS_USER above.
        if (ssh_userauth_password(session_, nullptr, login.password.c_str()) != SSH_AUTH_SUCCESS) {
            fail("authentication failed for " + login.username + " on " + login.server);
        }

        // The key is stored only after the password was accepted, so a server that refuses the
        // login never enters the store.
        if (new_host) {
            log_host_key(login.host_key_log, "Connected to new host, caching its hostkey");
            char* entry = nullptr;
            if (ssh_session_export_known_hosts_entry(session_, &entry) != SSH_OK || !entry) {
                fail("could not read the host key of " + login.server);
            }
            std::string line(entry);
            // The entry is allocated by libssh, so it is copied into a std::string and freed
            // before anything below can throw.
            ssh_string_free_char(entry);
            // The predicate lets KnownHosts ask libssh whether the host is now found; every state
            // except unknown and not-found counts as known.
            known_hosts.add(line, [this] {
                auto state = ssh_session_is_known_server(session_);
                return state != SSH_KNOWN_HOSTS_UNKNOWN && state != SSH_KNOWN_HOSTS_NOT_FOUND;
            });
        }

        sftp_ = sftp_new(session_);
        if (!sftp_) fail("could not open an SFTP channel");
        if (sftp_init(sftp_) != SSH_OK) fail("could not start SFTP");
    }

    void store(const std::string& path, std::string_view bytes) override {
        // O_TRUNC makes store replace the whole file as RemoteConnection promises; a new file gets
        // mode 0644. An empty `bytes` skips the loop and leaves an empty file.
        sftp_file file = sftp_open(checked(), path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!file) sftp_fail("could not open " + path + " for writing");
        size_t done = 0;
        while (done < bytes.size()) {
            // At most 32768 bytes go in each call and `done` advances by what sftp_write reports,
            // so a short write is continued; a count of zero or less throws, which also keeps the
            // loop from spinning.
            size_t piece = std::min<size_t>(bytes.size() - done, 32768);
            ssize_t n = sftp_write(file, bytes.data() + done, piece);
            if (n <= 0) {
                // The handle is closed before throwing so it is not leaked.
                sftp_close(file);
                sftp_fail("could not write " + path);
            }
            done += static_cast<size_t>(n);
        }
        if (sftp_close(file) != SSH_OK) sftp_fail("could not close " + path);
    }

    std::string fetch(const std::string& path) override {
        sftp_file file = sftp_open(checked(), path.c_str(), O_RDONLY, 0);
        if (!file) sftp_fail("could not open " + path);
        std::string out;
        char buffer[32768];
        while (true) {
            ssize_t n = sftp_read(file, buffer, sizeof buffer);
            if (n < 0) {
                sftp_close(file);
                sftp_fail("could not read " + path);
            }
            // A read of zero bytes marks the end of the file.
            if (n == 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        sftp_close(file);
        return out;
    }

    bool exists(const std::string& path) override {
        // false is returned only when the server reports no-such-file; any other stat failure
        // throws.
        sftp_attributes attributes = sftp_stat(checked(), path.c_str());
        if (attributes) {
            sftp_attributes_free(attributes);
            return true;
        }
        if (sftp_get_error(sftp_) == SSH_FX_NO_SUCH_FILE) return false;
        sftp_fail("could not look up " + path);
    }

    // The SFTP channel is freed before the SSH session it runs on, and only a session that is
    // still connected is disconnected.
    void close() override {
        if (sftp_) sftp_free(sftp_);
        sftp_ = nullptr;
        if (session_) {
            if (ssh_is_connected(session_)) ssh_disconnect(session_);
            ssh_free(session_);
        }
        session_ = nullptr;
    }

  private:
    sftp_session checked() {
        if (!sftp_) throw std::runtime_error("connection closed");
        return sftp_;
    }

    [[noreturn]] void fail(const std::string& what) {
        std::string detail = session_ ? ssh_get_error(session_) : "";
        throw std::runtime_error(detail.empty() ? what : what + ": " + detail);
    }

    // Without an SFTP channel the code is -1 and falls to the default, which uses libssh's session
    // text when a session exists and "SFTP error -1" otherwise.
    [[noreturn]] void sftp_fail(const std::string& what) {
        int code = sftp_ ? sftp_get_error(sftp_) : -1;
        std::string detail;
        switch (code) {
            case SSH_FX_NO_SUCH_FILE:
                detail = "no such file";
                break;
            case SSH_FX_PERMISSION_DENIED:
                detail = "permission denied";
                break;
            case SSH_FX_NO_SUCH_PATH:
                detail = "no such path";
                break;
            case SSH_FX_FILE_ALREADY_EXISTS:
                detail = "file already exists";
                break;
            case SSH_FX_WRITE_PROTECT:
                detail = "write protected";
                break;
            case SSH_FX_NO_MEDIA:
                detail = "no media";
                break;
            default:
                detail = session_ ? ssh_get_error(session_) : "SFTP error " + std::to_string(code);
        }
        throw std::runtime_error(what + ": " + detail);
    }

    ssh_session session_;
    sftp_session sftp_ = nullptr;
};

}  // namespace

// If open throws, the unique_ptr destroys the object and its destructor's close() releases the
// partly opened session.
std::unique_ptr<RemoteConnection> open_sftp(const RemoteLogin& login, KnownHosts& known_hosts) {
    auto connection = std::make_unique<SftpConnection>();
    connection->open(login, known_hosts);
    return connection;
}

}  // namespace hk::deliver
