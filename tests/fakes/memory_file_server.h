/*
 * Holds files, logins and the list of stored paths in one object guarded by a single mutex. open
 * hands out Connection objects that read and write the same maps through a reference back to the
 * server, so the server must outlive every connection and every opener lambda.
 */
#pragma once

// A file server held in memory behind the RemoteConnection interface: the
// logins it was opened with, the files it holds and the order they were
// stored in. `reachable = false` makes every connection fail.

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "deliver/remote_connection.h"

namespace hk::test {

class MemoryFileServer {
  public:
    bool reachable = true;

    std::unique_ptr<deliver::RemoteConnection> open(const deliver::RemoteLogin& login) {
        std::scoped_lock lock(mutex_);
        // The login is recorded before the reachability check, so failed opens appear in logins()
        // too.
        logins_.push_back(login);
        if (!reachable) throw std::runtime_error("connection refused");
        return std::make_unique<Connection>(*this);
    }
    auto opener() {
        // Captures this, not a copy of the server.
        return [this](const deliver::RemoteLogin& login) { return open(login); };
    }

    // Seeds a file without adding to stored(), which lists only stores made through connections.
    void put(const std::string& path, const std::string& content) {
        std::scoped_lock lock(mutex_);
        files_[path] = content;
    }
    std::string get(const std::string& path) const {
        std::scoped_lock lock(mutex_);
        auto it = files_.find(path);
        // A missing file reads as an empty string; has() tells it apart from an empty file.
        return it == files_.end() ? "" : it->second;
    }
    bool has(const std::string& path) const {
        std::scoped_lock lock(mutex_);
        return files_.count(path) > 0;
    }
    std::vector<std::string> stored() const {
        std::scoped_lock lock(mutex_);
        return stored_;
    }
    std::vector<deliver::RemoteLogin> logins() const {
        std::scoped_lock lock(mutex_);
        return logins_;
    }

  private:
    class Connection : public deliver::RemoteConnection {
      public:
        explicit Connection(MemoryFileServer& server) : server_(server) {}
        void store(const std::string& path, std::string_view bytes) override {
            std::scoped_lock lock(server_.mutex_);
            // Overwrites any earlier content and appends the path each time, so a path stored
            // twice appears twice in stored().
            server_.files_[path] = std::string(bytes);
            server_.stored_.push_back(path);
        }
        std::string fetch(const std::string& path) override {
            std::scoped_lock lock(server_.mutex_);
            auto it = server_.files_.find(path);
            if (it == server_.files_.end())
                throw std::runtime_error("550 " + path + ": no such file");
            return it->second;
        }
        bool exists(const std::string& path) override {
            std::scoped_lock lock(server_.mutex_);
            return server_.files_.count(path) > 0;
        }
        void close() override {}

      private:
        MemoryFileServer& server_;
    };

    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> stored_;
    std::vector<deliver::RemoteLogin> logins_;
};

}  // namespace hk::test
