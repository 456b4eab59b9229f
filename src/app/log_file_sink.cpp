/*
 * Appends log lines to a file that several processes may share, and to standard error.
 * LogFileSink::write takes the in-process mutex and then an exclusive flock on the directory
 * descriptor. It rotates the file when its last change falls on an earlier local day, reopens it
 * when the path no longer names the open file, and only then appends. ConsoleSink writes each line
 * to standard error under its own mutex, so lines from concurrent threads do not interleave.
 */
#include "app/log_file_sink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <vector>

namespace hk::app {

namespace {

// Day of the given time in the local time zone, as YYYY-MM-DD; it becomes the suffix of a rotated
// file.
std::string local_day(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Keeps writing after partial writes and retries on EINTR; on any other error the rest of the line
// is not written.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Holds an exclusive flock on a descriptor for its lifetime; with a negative descriptor it does
// nothing.
class DirLock {
public:
    explicit DirLock(int fd) : fd_(fd) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~DirLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }

private:
    int fd_;
};

}  // namespace

LogFileSink::LogFileSink(std::filesystem::path dir, std::string file_name)
    : dir_(std::move(dir)), path_(dir_ / file_name) {
    // The directory descriptor is kept open only to be flocked, so every process writing here
    // locks the same object.
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) throw std::runtime_error("cannot open log directory " + dir_.string());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        ::close(dir_fd_);
        throw std::runtime_error("cannot open log file " + path_.string());
    }
}

LogFileSink::~LogFileSink() {
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

void LogFileSink::write(std::string_view line) {
    std::scoped_lock lock(mutex_);
    DirLock dir_lock(dir_fd_);
    // Rotation comes first: once it has renamed the file, the reopen below sees another inode at
    // the path and opens a fresh file.
    rotate_if_due();
    reopen_if_replaced();
    if (fd_ >= 0) write_all(fd_, line);
}

void LogFileSink::rotate_if_due() {
    struct stat st {};
    // A missing or empty file is never rotated, so no empty dated file is made.
    if (::stat(path_.c_str(), &st) != 0 || st.st_size == 0) return;
    std::string covered = local_day(st.st_mtime);
    // Rotation is due only when the modification day differs from today: a file last written
    // yesterday is renamed with yesterday's suffix at the first write today.
    if (covered == local_day(std::time(nullptr))) return;
    std::filesystem::path target = path_;
    target += "." + covered;
    std::error_code ec;
    if (std::filesystem::exists(target, ec)) {
        // Same day rotated before (clock set back): keep both contents.
        std::ifstream in(path_, std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::app);
        out << in.rdbuf();
        std::filesystem::remove(path_, ec);
    } else {
        std::filesystem::rename(path_, target, ec);
    }
    prune();
}

void LogFileSink::prune() {
    static const std::regex rotated(R"(Harkwell\.log\.\d{4}-\d{2}-\d{2})");
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
        if (std::regex_match(entry.path().filename().string(), rotated)) {
            files.push_back(entry.path());
        }
    }
    if (files.size() <= static_cast<size_t>(kKeepRotated)) return;
    std::sort(files.begin(), files.end());
    // Names sort in date order because the suffix is YYYY-MM-DD; with 32 rotated files, the first
    // two in that order, the oldest, are removed.
    for (size_t i = 0; i + kKeepRotated < files.size(); ++i) std::filesystem::remove(files[i], ec);
}

void LogFileSink::reopen_if_replaced() {
    struct stat on_disk {};
    struct stat open_file {};
    // Same device and inode means the open descriptor still is the file at the path. An unopened
    // descriptor or a failed stat also leads to a reopen, and if that open fails, fd_ stays -1 and
    // write skips the line.
    bool same = fd_ >= 0 && ::stat(path_.c_str(), &on_disk) == 0 && ::fstat(fd_, &open_file) == 0 &&
                on_disk.st_ino == open_file.st_ino && on_disk.st_dev == open_file.st_dev;
    if (same) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void ConsoleSink::write(std::string_view line) {
    std::scoped_lock lock(mutex_);
    write_all(STDERR_FILENO, line);
}

}  // namespace hk::app
