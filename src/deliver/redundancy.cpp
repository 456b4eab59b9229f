/*
 * Coordinates instances of the program through shared tracking files, kept either locally or on a
 * server reached by FTP or SFTP. read_redundancy_file loads the first section of a redundancy
 * settings file, swaps in the new config and empties the tone tracking file. update_tracking_file
 * records a detection as a description and its alert time. delayed_check waits the configured
 * delay and sets the caller's abort flag when the tone tracking file already holds the same
 * description within 60 s. redundant_HKW_check keeps one heartbeat line per instance alias and
 * mails the administrator when an instance falls silent or comes back. Each use copies the config
 * under config_mutex_, and every remote action opens and closes a connection of its own.
 */
#include "deliver/redundancy.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/log.h"
#include "app/runtime.h"
#include "deliver/ftp_connection.h"
#include "deliver/mail_transport.h"
#include "deliver/sftp_connection.h"
#include "util/ini_file.h"
#include "util/text.h"

namespace hk::deliver {

namespace {

// A line without its line end, cut at the tabs; fewer than two fields means
// the line holds no tab.
std::vector<std::string> fields_of(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return util::split(line, '\t');
}

// Any text util::parse_double rejects throws, which ends the whole check that called this.
double number_field(const std::string& text) {
    auto value = util::parse_double(text);
    if (!value) throw std::invalid_argument("could not convert string to float: '" + text + "'");
    return *value;
}

// Lines keep their "\n", and a last line without one is kept as it stands: "a\nb" gives "a\n" and
// "b", and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size() - 1;
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// Kept lines are written back whole: a last line that lacked its line end
// must not run into the one appended after it.
std::string ended(std::string line) {
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

// With tracking_time below, line_of("X", 42) gives "X\t42.0\n".
std::string line_of(const std::string& first, double time) {
    return first + "\t" + tracking_time(time) + "\n";
}

}  // namespace

// Any format_decimal output without '.', 'e', 'E' or 'n' gets ".0" appended, so 42 becomes "42.0";
// the 'n' test leaves texts such as "nan" or "inf" as they are.
std::string tracking_time(double epoch_seconds) {
    std::string text = util::format_decimal(epoch_seconds);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

RedundancyConfig parse_redundancy_file(const std::filesystem::path& path) {
    auto ini = util::IniFile::load(path);
    auto sections = ini.sections();
    // Only the first section is read, and a file with no section is an error.
    if (sections.empty()) throw std::runtime_error("no section in " + path.string());
    const std::string section = sections.front();
    auto text = [&](const char* key, bool required) -> std::optional<std::string> {
        auto value = ini.get_checked(section, key);
        if (!value && required)
            throw std::runtime_error(std::string("No option '") + key + "' in section: '" +
                                     section + "'");
        return value;
    };
    // A missing optional key gives the fallback, but a value that is present and not an integer
    // throws, even for an optional key.
    auto integer = [&](const char* key, bool required, long long fallback) {
        auto value = text(key, required);
        if (!value) return fallback;
        auto n = util::parse_int(*value);
        if (!n)
            throw std::runtime_error(std::string("invalid integer for ") + key + ": '" + *value +
                                     "'");
        return *n;
    };

    RedundancyConfig c;
    c.file_access = util::trim(*text("file_access", true));
    // file_access is trimmed and must then be exactly "ftp" or "local".
    if (c.file_access != "ftp" && c.file_access != "local") {
        throw std::runtime_error("file_access must be ftp or local, not '" + c.file_access + "'");
    }
    c.tone_tracking_file = *text("tone_tracking_file", true);
    c.redundant_delay = integer("redundant_delay", true, 0);
    if (c.redundant_delay < 0) throw std::runtime_error("redundant_delay must not be negative");
    // Without this key the struct's default down-alert time stays.
    if (auto down = text("redundant_down_alert_time", false)) {
        auto value = util::parse_double(*down);
        if (!value)
            throw std::runtime_error("invalid number for redundant_down_alert_time: '" + *down +
                                     "'");
        c.redundant_down_alert_time = *value;
    }
    // The default alias names the delay: a delay of 30 gives "HKW delay of 30 seconds".
    c.redundant_instance_alias =
        text("redundant_instance_alias", false)
            .value_or("HKW delay of " + std::to_string(c.redundant_delay) + " seconds");
    // The server keys are required only when server_access() holds; otherwise missing ones become
    // empty.
    const bool server = c.server_access();
    c.ftp_server = text("ftp_server", server).value_or("");
    // ftp_port defaults to 21 and is never required.
    c.ftp_port = integer("ftp_port", false, 21);
    c.ftp_username = text("ftp_username", server).value_or("");
    c.ftp_password = text("ftp_password", server).value_or("");
    c.HKW_tracking_file = text("hkw_tracking_file", server).value_or("");
    c.redundant_admin_email = text("redundant_admin_email", server).value_or("");
    // redundant is set only after every check has passed, so a throw gives the caller no config at
    // all.
    c.redundant = true;
    return c;
}

Redundancy::Redundancy(app::Runtime& runtime, MailSender& mail, KnownHosts& known_hosts,
                       Opener opener)
    : runtime_(runtime), mail_(mail), opener_(std::move(opener)) {
    if (!opener_) {
        // The default opener uses SFTP, checked against known_hosts, for port 22, and plain FTP
        // for any other port. The lambda holds known_hosts by reference, so it must outlive this
        // object.
        opener_ = [&known_hosts](const RemoteLogin& login) {
            return login.port == 22 ? open_sftp(login, known_hosts) : open_ftp(login);
        };
    }
}

RedundancyConfig Redundancy::config() const {
    // Callers get a copy, so a reload during a long check does not change values they have already
    // read.
    std::scoped_lock lock(config_mutex_);
    return config_;
}

bool Redundancy::redundant() const {
    return config().redundant;
}

long long Redundancy::redundant_delay() const {
    auto c = config();
    return c.redundant ? c.redundant_delay : 0;
}

std::optional<double> Redundancy::check_period() const {
    auto c = config();
    if (!c.redundant || !c.server_access()) return std::nullopt;
    // One third (0.33) of the down-alert time, so 300 s gives 99 s; there is no period when not
    // redundant or without server access.
    return c.redundant_down_alert_time * 0.33;
}

void Redundancy::read_redundancy_file(const std::filesystem::path& path) {
    {
        std::scoped_lock lock(config_mutex_);
        // Because the config is reset first, a missing or faulty file leaves the defaults in force
        // rather than the previous config.
        config_ = RedundancyConfig{};
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    RedundancyConfig c;
    try {
        c = parse_redundancy_file(path);
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in redundant config processing", e);
        return;
    }
    {
        std::scoped_lock lock(config_mutex_);
        config_ = c;
    }
    LOG_INFO("Redundant instance {}: delay {} seconds, tone tracking file {}",
             c.redundant_instance_alias, c.redundant_delay, c.tone_tracking_file);
    // The tracking files are cleared only after a successful load.
    clear_tracking_files(c);
}

void Redundancy::clear_tracking_files(const RedundancyConfig& c) {
    if (c.server_access()) {
        try {
            auto connection = connect(c, HostKeyLog::Info);
            // The tone tracking file is emptied, but the HKW file is created only when absent, so
            // the heartbeat lines of other instances survive.
            connection->store(c.tone_tracking_file, "");
            if (!connection->exists(c.HKW_tracking_file)) {
                connection->store(c.HKW_tracking_file, "");
                LOG_INFO("successfully created {} on {}", c.HKW_tracking_file, c.ftp_server);
            }
            connection->close();
            LOG_INFO("successfully cleared remote tone tracking file {} on {}",
                     c.tone_tracking_file, c.ftp_server);
        } catch (const std::exception& e) {
            // A failure is only logged, and the loaded config stays in force.
            LOG_EXCEPTION("Could not clear " + c.tone_tracking_file + " or " + c.HKW_tracking_file +
                              " on " + c.ftp_server,
                          e);
        }
    } else {
        // Locally, truncating empties the file or creates it.
        std::ofstream out(c.tone_tracking_file, std::ios::binary | std::ios::trunc);
        if (out) {
            LOG_INFO("successfully cleared {}", c.tone_tracking_file);
        } else {
            LOG_EXCEPTION(
                "Could not clear " + c.tone_tracking_file,
                std::runtime_error("cannot open " + c.tone_tracking_file + " for writing"));
        }
    }
}

std::unique_ptr<RemoteConnection> Redundancy::connect(const RedundancyConfig& c,
                                                      HostKeyLog host_key_log) {
    // Each call opens a new connection, with kTimeoutSeconds and the given host-key log level.
    RemoteLogin login{c.ftp_server,    c.ftp_port == 22 ? 22 : c.ftp_port,
                      c.ftp_username,  c.ftp_password,
                      kTimeoutSeconds, host_key_log};
    return opener_(login);
}

// Fetches the whole file over a fresh connection. Any failure is logged at debug level and gives
// an empty list, the same result an empty file gives.
std::vector<std::string> Redundancy::read_remote_file(const std::string& filename) {
    try {
        auto connection = connect(config(), HostKeyLog::Debug);
        std::string content = connection->fetch(filename);
        connection->close();
        return split_lines(content);
    } catch (const std::exception& e) {
        LOG_DEBUG("Could not read remote file {}: {}", filename, e.what());
        return {};
    }
}

bool Redundancy::write_remote_file(const std::string& filename,
                                   const std::vector<std::string>& lines) {
    try {
        std::string content;
        // Lines are joined exactly as given, so each must carry its own line end; the remote file
        // is replaced whole.
        for (const auto& line : lines) content += line;
        auto connection = connect(config(), HostKeyLog::None);
        connection->store(filename, content);
        connection->close();
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING("Could not write remote file {}: {}", filename, e.what());
        return false;
    }
}

bool Redundancy::update_tracking_file(const std::string& filename, const std::string& description,
                                      double alert_time, double max_age_hours) {
    // tracking_mutex_ serialises the read, prune and rewrite within this process.
    std::scoped_lock lock(tracking_mutex_);
    try {
        const std::string entry = description + "\t" + tracking_time(alert_time) + "\n";
        if (config().server_access()) {
            const double now = runtime_.clock.now();
            std::vector<std::string> kept;
            for (const auto& line : read_remote_file(filename)) {
                auto fields = fields_of(line);
                if (fields.size() < 2) continue;
                auto time = util::parse_double(fields[1]);
                // Lines older than max_age_hours are dropped: with 2 hours the limit is 7200 s, so
                // a line written 7300 s ago goes. Lines without a tab or with an unreadable time
                // are dropped too, and kept lines get their line end back through ended.
                if (time && now - *time < max_age_hours * 3600.0) kept.push_back(ended(line));
            }
            kept.push_back(entry);
            return write_remote_file(filename, kept);
        }
        // A local file is only appended to and never pruned.
        std::ofstream out(filename, std::ios::binary | std::ios::app);
        out << entry;
        // Flushing before the state check makes a write error show up here.
        out.flush();
        if (!out) throw std::runtime_error("cannot append to " + filename);
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING("Could not update tracking file {}: {}", filename, e.what());
        return false;
    }
}

void Redundancy::delayed_check(const std::string& description, double alert_time,
                               std::atomic<bool>& abort) {
    // The config is copied before the sleep, so a reload during the wait is not seen.
    const auto c = config();
    LOG_INFO("Checking for redundant tone detection: waiting {} seconds to check {}",
             c.redundant_delay, c.tone_tracking_file);
    runtime_.clock.sleep(static_cast<double>(c.redundant_delay));
    try {
        std::vector<std::string> lines;
        if (c.server_access()) {
            LOG_INFO("Checking {} on {} for duplicate of {}", c.tone_tracking_file, c.ftp_server,
                     description);
            lines = read_remote_file(c.tone_tracking_file);
        } else {
            LOG_INFO("Checking local {} for duplicate of {}", c.tone_tracking_file, description);
            std::ifstream in(c.tone_tracking_file, std::ios::binary);
            // A missing local file throws, which ends the check with a warning and no abort.
            if (!in)
                throw std::runtime_error("No such file or directory: '" + c.tone_tracking_file +
                                         "'");
            std::ostringstream ss;
            ss << in.rdbuf();
            lines = split_lines(ss.str());
        }
        bool found = false;
        for (const auto& line : lines) {
            auto fields = fields_of(line);
            // Only lines for the same description have their time parsed; a bad time in one of
            // them throws and ends the check without an abort.
            if (fields.size() < 2 || fields[0] != description) continue;
            // The window is 60 s either way: alert time 1000 and a saved 1045 differ by 45 and
            // count as a duplicate, while 1070 does not.
            if (std::fabs(number_field(fields[1]) - alert_time) < 60.0) {
                LOG_INFO("Found duplicate tone detection: {} at {}", fields[0], fields[1]);
                found = true;
                break;
            }
        }
        if (found) {
            LOG_INFO("Duplicate tone detected - requesting recording abort for {}", description);
            // The caller owns abort and acts on it; this only sets it.
            abort = true;
        }
    } catch (const std::exception& e) {
        LOG_WARNING("Could not check for redundant tone detection: {}", e.what());
    }
}

// The HKW file holds one line per instance alias: the alias, a tab, its last time and an optional
// third field marking that a down mail was sent.
void Redundancy::redundant_HKW_check() {
    const auto c = config();
    const double now = runtime_.clock.now();
    const std::string& alias = c.redundant_instance_alias;
    try {
        LOG_INFO("checking {} on {} at {}", c.HKW_tracking_file, c.ftp_server,
                 util::format_local_time(now, "%H:%M:%S on %m/%d/%y"));
        auto lines = read_remote_file(c.HKW_tracking_file);
        std::string content;
        for (const auto& l : lines) content += l;
        LOG_DEBUG("HKW tracking file content: {}", content);

        std::string new_content;
        // When the list is empty, which is also the result of a failed read, the file becomes just
        // this instance's line.
        if (lines.empty()) {
            LOG_DEBUG("empty file, adding this entry");
            new_content = line_of(alias, now);
        } else {
            // Every time is read before anything is sent or written: a bad
            // line ends the check with nothing done.
            struct Entry {
                std::string line;
                std::vector<std::string> fields;
                double time;
                double flag;
            };
            std::vector<Entry> entries;
            for (const auto& line : lines) {
                auto fields = fields_of(line);
                if (fields.size() < 2) continue;
                // number_field throws on a bad time or flag, so the catch below is reached before
                // any mail is sent or anything written.
                double time = number_field(fields[1]);
                double flag = fields.size() > 2 ? number_field(fields[2]) : 0.0;
                entries.push_back({line, std::move(fields), time, flag});
            }
            bool seen_self = false;
            for (const auto& [line, fields, saved_time, flag] : entries) {
                const std::string& saved_alias = fields[0];
                if (fields.size() > 2) LOG_DEBUG("notification for {} already sent", saved_alias);
                if (saved_alias == alias) {
                    seen_self = true;
                    LOG_DEBUG("found a duplicate for {} at {}", saved_alias, fields[1]);
                    // A non-zero flag on this instance's own line means another instance reported
                    // it down, so a back-online mail goes out. The line is rewritten with the
                    // current time and no flag.
                    if (flag != 0) {
                        std::string body = "Harkwell instance " + saved_alias + " is back online.";
                        mail_.send_mail(c.redundant_admin_email, saved_alias + " Harkwell back up ",
                                        body, "");
                        LOG_INFO("{}", body);
                    }
                    new_content += line_of(alias, now);
                } else if (now - saved_time > c.redundant_down_alert_time && flag == 0) {
                    long long minutes =
                        static_cast<long long>(std::floor((now - saved_time) / 60.0));
                    std::string body = "Harkwell instance " + saved_alias +
                                       " has not been heard from for " + std::to_string(minutes) +
                                       " minutes";
                    mail_.send_mail(c.redundant_admin_email, saved_alias + " Harkwell down ", body,
                                    "");
                    LOG_WARNING("{}", body);
                    // The old time is kept and flag 1 added, so the mail goes out only once, until
                    // that instance rewrites its own line.
                    new_content += saved_alias + "\t" + fields[1] + "\t1\n";
                } else {
                    // Lines of live or already reported instances stay as they were.
                    new_content += ended(line);
                }
            }
            // An instance missing from the file adds itself at the end.
            if (!seen_self) new_content += line_of(alias, now);
        }
        LOG_DEBUG("Appending to HKW tracking file: {}", new_content);
        // The new content is written as one string that replaces the whole file.
        if (!write_remote_file(c.HKW_tracking_file, {new_content})) {
            LOG_ERROR("Failed to write HKW tracking file to remote server");
        }
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in redundant_HKW_check", e);
    }
}

}  // namespace hk::deliver
