/*
 * Gives the rest of the program a RemoteConnection that stores, fetches and checks files on an FTP
 * server through one libcurl easy handle kept for the object's lifetime. The constructor sets the
 * server URL, login, timeouts and transfer mode once. Each operation then calls prepare to point
 * the handle at a path and reset options an earlier operation may have changed, sets its own
 * callbacks, and calls perform. perform turns any curl failure into a runtime_error naming the FTP
 * command. After close, every operation throws.
 */
#include "deliver/ftp_connection.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <curl/curl.h>

#include "util/text.h"

namespace hk::deliver {

namespace {

// Source of an upload: the bytes, and how many of them libcurl has already taken.
struct Reader {
    std::string_view data;
    size_t offset = 0;
};

// libcurl read callback: copies as much as fits in its buffer from the current offset; returning 0
// once the offset reaches the end tells curl the upload is complete.
size_t read_bytes(char* buffer, size_t size, size_t count, void* userdata) {
    auto* r = static_cast<Reader*>(userdata);
    size_t n = std::min(size * count, r->data.size() - r->offset);
    std::memcpy(buffer, r->data.data() + r->offset, n);
    r->offset += n;
    return n;
}

// Appends each received chunk to the std::string in userdata; it must return the full size,
// because curl aborts the transfer on any other count.
size_t write_bytes(char* data, size_t size, size_t count, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}

class FtpConnection : public RemoteConnection {
  public:
    explicit FtpConnection(const RemoteLogin& login) : curl_(curl_easy_init()) {
        if (!curl_) throw std::runtime_error("could not create an FTP handle");
        std::string host =
            login.server.find(':') != std::string::npos ? "[" + login.server + "]" : login.server;
        base_ = "ftp://" + host + ":" + std::to_string(login.port) + "/";
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_USERNAME, login.username.c_str());
        curl_easy_setopt(curl_, CURLOPT_PASSWORD, login.password.c_str());
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, login.timeout_seconds);
        curl_easy_setopt(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT, login.timeout_seconds);
        // A data connection that stalls this long fails as a command would.
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, login.timeout_seconds);
        // With EPSV off, curl opens data connections with plain PASV.
        curl_easy_setopt(curl_, CURLOPT_FTP_USE_EPSV, 0L);
        // One CWD to the file's whole directory, then the command on the file name, instead of one
        // CWD per path segment.
        curl_easy_setopt(curl_, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
        curl_easy_setopt(curl_, CURLOPT_TRANSFERTEXT, 0L);
        // curl writes a readable failure message here, and perform prefers it over the generic
        // text for the code.
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "ftp");
    }

    // close can be called again without harm, so an explicit close followed by destruction cleans
    // up only once.
    ~FtpConnection() override { close(); }

    void store(const std::string& path, std::string_view bytes) override {
        Reader reader{bytes};
        prepare(path);
        curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl_, CURLOPT_READFUNCTION, read_bytes);
        curl_easy_setopt(curl_, CURLOPT_READDATA, &reader);
        curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
        perform("STOR " + path);
    }

    std::string fetch(const std::string& path) override {
        std::string out;
        prepare(path);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, write_bytes);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out);
        perform("RETR " + path);
        return out;
    }

    // NLST of the file's directory holds its name.
    bool exists(const std::string& path) override {
        auto slash = path.rfind('/');
        // dir keeps its trailing slash so the URL ends in "/", which curl lists as a directory; a
        // path without a slash lists the login directory.
        std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string listing;
        prepare(dir);
        curl_easy_setopt(curl_, CURLOPT_DIRLISTONLY, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, write_bytes);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &listing);
        perform("NLST " + dir);
        for (auto& line : util::split(listing, '\n')) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A listing line may be the bare name or the full path, so either counts as a match.
            if (line == name || line == path) return true;
        }
        return false;
    }

    void close() override {
        // Cleaning up the handle sends QUIT on a live connection and closes it
        // whatever the answer.
        if (curl_) curl_easy_cleanup(curl_);
        // Nulling the handle makes prepare throw and makes a second close do nothing.
        curl_ = nullptr;
    }

  private:
    void prepare(const std::string& path) {
        if (!curl_) throw std::runtime_error("connection closed");
        std::string url = base_;
        // Each segment escaped on its own; the slashes keep their meaning.
        size_t start = 0;
        // Each segment is escaped on its own: "rec dir/a b.mp3" becomes "rec%20dir/a%20b.mp3", and
        // an empty path leaves only the base URL.
        while (true) {
            size_t slash = path.find('/', start);
            std::string segment =
                path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            char* escaped =
                curl_easy_escape(curl_, segment.c_str(), static_cast<int>(segment.size()));
            url += escaped ? escaped : "";
            curl_free(escaped);
            if (slash == std::string::npos) break;
            url += "/";
            start = slash + 1;
        }
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // Resetting upload, list-only and the write target stops an earlier store or exists from
        // changing this transfer; any body nobody asked for goes to discard_.
        curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(curl_, CURLOPT_DIRLISTONLY, 0L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, write_bytes);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &discard_);
        // Cleared so a message left by an earlier failure is not reported for this one.
        error_[0] = '\0';
    }

    void perform(const std::string& what) {
        CURLcode rc = curl_easy_perform(curl_);
        // discard_ is emptied after every transfer, so it holds only the current transfer's
        // output.
        discard_.clear();
        if (rc != CURLE_OK) {
            std::string detail = error_[0] ? error_ : curl_easy_strerror(rc);
            throw std::runtime_error(what + ": " + detail);
        }
    }

    CURL* curl_;
    std::string base_;
    std::string discard_;
    char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace

// Joins a remote directory and a name with one slash: ("", "a") gives "a", ("/", "a") gives "/a",
// ("up//", "a") gives "up/a" and ("///", "a") gives "/a".
std::string remote_join(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    std::string dir = directory;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir == "/") return "/" + name;
    return dir + "/" + name;
}

std::unique_ptr<RemoteConnection> open_ftp(const RemoteLogin& login) {
    return std::make_unique<FtpConnection>(login);
}

}  // namespace hk::deliver
