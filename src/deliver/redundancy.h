#pragma once

// Two instances on one channel: the primary appends every page it handles to
// the tone tracking file; the delayed instance waits its delay after each new
// alert and abandons the alert when the primary's line is there. With server
// access every instance also keeps a heartbeat line fresh and mails an
// administrator once when another instance goes silent, and once when it
// comes back itself.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deliver/known_hosts.h"
#include "deliver/remote_connection.h"

namespace hk::app {
struct Runtime;
}

namespace hk::deliver {

class MailSender;

// The values of redundant.cfg; `redundant` is true only when it was read
// completely.
struct RedundancyConfig {
    bool redundant = false;
    std::string file_access;  // "ftp" or "local"
    std::string tone_tracking_file;
    long long redundant_delay = 0;
    double redundant_down_alert_time = 300.0;
    std::string redundant_instance_alias;
    std::string ftp_server;
    long long ftp_port = 21;
    std::string ftp_username;
    std::string ftp_password;
    std::string HKW_tracking_file;
    std::string redundant_admin_email;

    bool server_access() const { return file_access == "ftp"; }
};

// Reads redundant.cfg; throws with the reason when a required value is
// missing or a value is not of its type.
RedundancyConfig parse_redundancy_file(const std::filesystem::path& path);

// Seconds since the epoch as the tracking files write them: the shortest text
// that reads back to the same double, with its fractional part.
std::string tracking_time(double epoch_seconds);

class Redundancy {
  public:
    static constexpr long kTimeoutSeconds = 10;
    using Opener = std::function<std::unique_ptr<RemoteConnection>(const RemoteLogin&)>;

    // Connections are opened with open_ftp / open_sftp unless a test hands in
    // its own opener.
    Redundancy(app::Runtime& runtime, MailSender& mail, KnownHosts& known_hosts,
               Opener opener = {});

    // Start-up: reads `path` when it exists and clears the tracking files.
    void read_redundancy_file(const std::filesystem::path& path = "redundant.cfg");

    RedundancyConfig config() const;
    bool redundant() const;
    long long redundant_delay() const;
    // Interval of the heartbeat checks; nothing without server access.
    std::optional<double> check_period() const;

    std::vector<std::string> read_remote_file(const std::string& filename);
    bool write_remote_file(const std::string& filename, const std::vector<std::string>& lines);

    bool update_tracking_file(const std::string& filename, const std::string& description,
                              double alert_time, double max_age_hours = 2);

    // Sleeps the delay, then raises `abort` when the primary handled the page.
    void delayed_check(const std::string& description, double alert_time, std::atomic<bool>& abort);

    void redundant_HKW_check();

  private:
    std::unique_ptr<RemoteConnection> connect(const RedundancyConfig& c, HostKeyLog host_key_log);
    void clear_tracking_files(const RedundancyConfig& c);

    app::Runtime& runtime_;
    MailSender& mail_;
    Opener opener_;

    mutable std::mutex config_mutex_;  // guards config_
    RedundancyConfig config_;
    std::mutex tracking_mutex_;  // one update_tracking_file at a time
};

}  // namespace hk::deliver
