/*
 * Creates the host-key store and appends lines to it by whole-file replacement. ensure_exists
 * makes the file with O_EXCL, so a store created meanwhile by another process is left as it is.
 * append_locked, called by add under mutex_, reads the current text, joins the entry onto it,
 * writes all of it to the path plus ".tmp", syncs it and renames it over the store. Each failure
 * while writing or replacing removes the temporary file and throws with the system's error text.
 */
#include "deliver/known_hosts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hk::deliver {

namespace {

std::runtime_error file_error(const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

void KnownHosts::ensure_exists() {
    std::scoped_lock lock(mutex_);
    std::error_code ec;
    if (std::filesystem::exists(path_, ec)) return;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    // EEXIST means another process created the store between the check and the open, which is
    // accepted.
    if (fd < 0 && errno != EEXIST) throw file_error("could not create", path_);
    if (fd >= 0) ::close(fd);
}

void KnownHosts::append_locked(const std::string& entry) {
    std::string content;
    {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        content = ss.str();
    }
    // Example: "a k1" plus entry "b k2" gives "a k1\nb k2\n"; an empty store gets no leading
    // newline.
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += entry;
    if (content.back() != '\n') content += '\n';

    std::filesystem::path temp = path_;
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw file_error("could not write", temp);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // An interrupted write is retried; a partial write continues from `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The message is built before close and unlink, which could overwrite errno.
            auto error = file_error("could not write", temp);
            ::close(fd);
            ::unlink(temp.c_str());
            throw error;
        }
        done += static_cast<size_t>(n);
    }
    // Both calls run, so the descriptor is closed either way; the data reaches disk before the
    // rename makes it the store, so a crash leaves the old file or the new one.
    bool synced = ::fsync(fd) == 0;
    bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        auto error = file_error("could not write", temp);
        ::unlink(temp.c_str());
        throw error;
    }
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
        auto error = file_error("could not replace", path_);
        ::unlink(temp.c_str());
        throw error;
    }
}

}  // namespace hk::deliver
