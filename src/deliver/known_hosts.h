#pragma once

// The SFTP host-key store (OpenSSH known_hosts format) shared by every SFTP
// connection of the process: trust on first use, a known host's key enforced.
// Adding a host is serialised under one lock and saved by writing a temporary
// file beside the store and renaming it over, so neither two connections nor a
// crash can leave a store that lost a line or stops half-way.

#include <filesystem>
#include <mutex>
#include <string>

namespace hk::deliver {

class KnownHosts {
  public:
    explicit KnownHosts(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // Creates the store empty when it is missing.
    void ensure_exists();

    // Appends one entry line ("host type key\n") unless `is_known` says,
    // under the lock, that another connection has stored the host meanwhile.
    template <class IsKnown>
    void add(const std::string& entry, IsKnown&& is_known) {
        std::scoped_lock lock(mutex_);
        if (is_known()) return;
        append_locked(entry);
    }

  private:
    void append_locked(const std::string& entry);

    std::filesystem::path path_;
    std::mutex mutex_;  // guards load-add-save of the file
};

}  // namespace hk::deliver
