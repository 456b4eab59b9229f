/*
 * Sends one alert mail over SMTP through libcurl, retrying whole attempts. send_mail calls attempt
 * up to kAttempts times, reading the settings afresh each time and sleeping between failures; a
 * MailRefused ends it at once. attempt checks every address, builds the MailContent, opens one
 * SmtpSession, proves connection and login with a NOOP, then sends the group transaction and each
 * sequential one over that same connection. RcptWatch reads libcurl's debug stream to learn which
 * RCPT TO commands the server refused; those addresses flow back through the `refused` vector into
 * the result message, and an attempt where nobody was taken throws.
 */
#include "deliver/mail_transport.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/runtime.h"
#include "deliver/mail_message.h"
#include "util/text.h"

namespace hk::deliver {

namespace {

// Time stamp for the log and status lines: hour:minute:second, then month/day/two-digit year.
constexpr const char* kTimeFormat = "%H:%M:%S on %m/%d/%y";

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Read cursor over one rendered message; `data` points at a string that must live until the
// transfer ends.
struct Upload {
    const std::string* data;
    size_t offset = 0;
};

// Hands libcurl the next slice, never more than its buffer holds, and 0 once the message is used
// up, which ends the upload; a 10000-byte message read into a 4000-byte buffer gives 4000, 4000,
// 2000, then 0.
size_t read_upload(char* buffer, size_t size, size_t count, void* userdata) {
    auto* upload = static_cast<Upload*>(userdata);
    size_t n = std::min(size * count, upload->data->size() - upload->offset);
    std::memcpy(buffer, upload->data->data() + upload->offset, n);
    upload->offset += n;
    return n;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One SMTP session on one connection. libcurl keeps the connection between
// transfers on the same handle; curl_easy_cleanup sends QUIT (or just closes
// when the connection is already broken).
class SmtpSession {
public:
    // The error buffer starts empty and stays attached for the handle's life; signals are off so
    // the timeouts work on any thread.
    SmtpSession() : curl_(curl_easy_init()) {
        if (!curl_) throw std::runtime_error("cannot create SMTP client");
        error_[0] = '\0';
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
    }
    ~SmtpSession() { curl_easy_cleanup(curl_); }
    SmtpSession(const SmtpSession&) = delete;
    SmtpSession& operator=(const SmtpSession&) = delete;

    CURL* handle() { return curl_; }

    // Clearing the buffer first keeps a message from an earlier transfer out of this one's error.
    // A failure names the step and, when the server answered, its last reply code, e.g. "sending
    // the mail: ... (server reply 550)".
    void perform(const char* what) {
        error_[0] = '\0';
        CURLcode rc = curl_easy_perform(curl_);
        if (rc != CURLE_OK) {
            long reply = 0;
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply);
            std::string details = error_[0] ? error_ : curl_easy_strerror(rc);
            if (reply > 0) details += " (server reply " + std::to_string(reply) + ")";
            throw std::runtime_error(std::string(what) + ": " + details);
        }
    }

private:
    CURL* curl_;
    char error_[CURL_ERROR_SIZE];
};

// A host with a colon and no bracket is taken as an IPv6 literal and bracketed: "::1" becomes
// "[::1]". SSL selects implicit TLS through smtps; STARTTLS and plain both use smtp.
std::string smtp_url(const app::Settings& s) {
    std::string host = s.email_server;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string url = (s.email_security == "SSL" ? "smtps://" : "smtp://") + host + ":" +
                      std::to_string(s.email_port);
    // The URL's path is the name we give in EHLO.
    char name[256] = "";
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if
    // truncated; a name with any other character adds no path at all.
    if (gethostname(name, sizeof name - 1) == 0 && name[0] &&
        std::all_of(name, name + std::strlen(name),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; })) {
        url += "/";
        url += name;
    }
    return url;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open attachment " + path + ": " + std::strerror(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read attachment " + path);
    return bytes.str();
}

// A mail that must not go out at all; no further attempt is made.
struct MailRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An address with a line break or another control character would write
// commands of its own into the SMTP dialogue.
void check_address(std::string_view what, const std::string& address) {
    // Throws MailRefused, which send_mail does not retry.
    if (util::has_control_character(address)) {
        throw MailRefused(
            fmt::format("{} holds a control character: {}", what, util::escape_control(address)));
    }
}

// Watches the SMTP dialogue for RCPT TO commands the server refused. libcurl
// sends one RCPT at a time and waits for its reply.
struct RcptWatch {
    std::string pending;               // address of the RCPT TO awaiting its reply
    std::vector<std::string> refused;  // addresses
    std::vector<std::string> replies;  // "address (reply)"

    // Called for each piece libcurl traces; trailing CR and LF are cut so replies compare by text.
    // Always returns 0, as libcurl requires of a debug callback.
    static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
        auto* w = static_cast<RcptWatch*>(userp);
        std::string_view text(data, size);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
        if (type == CURLINFO_HEADER_OUT) {
            constexpr std::string_view kRcpt = "RCPT TO:";
            // Every outgoing command clears `pending`, so a reply is only matched to an RCPT TO
            // sent just before it; the command is matched without regard to case and its angle
            // brackets are removed, so it compares with what envelope_address gives.
            w->pending.clear();
            if (text.size() > kRcpt.size() && util::iequals(text.substr(0, kRcpt.size()), kRcpt)) {
                std::string_view address = text.substr(kRcpt.size());
                if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
                    address = address.substr(1, address.size() - 2);
                }
                w->pending = std::string(address);
            }
        } else if (type == CURLINFO_HEADER_IN && !w->pending.empty()) {
            // In a multi-line reply such as "250-..." only the last line, with a blank at index 3,
            // decides.
            if (text.size() >= 4 && text[3] == '-')
                return 0;  // more lines of the same reply follow
            if (!text.empty() && (text[0] == '4' || text[0] == '5')) {
                w->refused.push_back(w->pending);
                w->replies.push_back(
                    fmt::format("{} ({})", w->pending, util::escape_control(text)));
            }
            w->pending.clear();
        }
        return 0;
    }
};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace

std::string MailResult::to_json() const {
    nlohmann::ordered_json j;
    j["status"] = status;
    j["message"] = message;
    // Ordered keys put status before message; invalid UTF-8, say from a subject, is replaced
    // instead of making dump throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Settings are read again for each attempt so a change takes effect on the next try, and `refused`
// is reset so only the last attempt's refusals are reported. A MailRefused returns at once; any
// other exception is logged, then the loop sleeps and tries again, up to kAttempts times.
MailResult MailTransport::send_mail(const std::string& to, const std::string& subject,
                                    const std::string& body, const std::string& attach) {
    std::vector<std::string> refused;
    for (int failures = 1; failures <= kAttempts; ++failures) {
        auto settings = runtime_.settings.get();
        refused.clear();
        try {
            std::string type = attempt(*settings, to, subject, body, attach, refused);
            std::string message =
                type + " Emails sent succesfully to:\n" + strip_trailing_commas(to);
            if (!refused.empty())
                message += "\n" + std::string(kRefusedPrefix) + join(refused, ", ");
            return {"success", message};
        } catch (const MailRefused& e) {
            LOG_ERROR("Mail not sent: {}", e.what());
            return {"error", std::string("Mail not sent: ") + e.what()};
        } catch (const std::exception& e) {
            LOG_EXCEPTION(fmt::format("Email not sent via {} on port {} using {} on attempt {} trying "
                                      "again in five seconds for {}",
                                      settings->email_server, settings->email_port,
                                      settings->email_security, failures, subject),
                          e);
        }
        runtime_.clock.sleep(kRetrySleepSeconds);
    }
    LOG_ERROR("{}", kMailFailedMessage);
    std::string message = kMailFailedMessage;
    if (!refused.empty()) message += "\n" + std::string(kRefusedPrefix) + join(refused, ", ");
    return {"error", message};
}

std::string MailTransport::attempt(const app::Settings& s, const std::string& to,
                                   const std::string& subject, const std::string& body,
                                   const std::string& attach, std::vector<std::string>& refused) {
    // Addresses are checked before anything is read or sent, so a control character fails the mail
    // without a connection.
    check_address("email_user", s.email_user);
    check_address("email_from", s.email_from);
    for (const auto& entry : util::split(to, ',')) check_address("the recipient", entry);

    MailContent content;
    // The date is taken once, so every transaction of this attempt carries the same Date header.
    content.date = rfc5322_date(runtime_.clock.now());

    const std::string to_text = strip_trailing_commas(to);
    if (to_text.empty()) throw std::runtime_error("no recipients");
    RecipientPlan plan = plan_recipients(to_text, s.email_send_sequential);

    const std::string type = mail_type_label(attach);
    content.from = s.email_from;
    content.subject = subject;
    content.priority = s.email_priority;
    content.body = body;
    if (!attach.empty()) {
        // The file is read before connecting, so a missing attachment fails the attempt without
        // opening a session.
        content.attachment_bytes = read_file(attach);
        content.attachment_name = std::filesystem::path(attach).filename().string();
        content.attachment_type = attachment_media_type(attach);
    }

    SmtpSession session;
    CURL* curl = session.handle();
    const std::string url = smtp_url(s);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, kTimeoutSeconds);
    // A transfer that stalls for the time-out ends too.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Less than 1 byte per second for kTimeoutSeconds aborts the transfer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
    const bool starttls = s.email_security == "STARTTLS";
    // STARTTLS demands the upgrade and fails the connection without it; SSL is already encrypted
    // through the smtps URL, so no upgrade is asked for.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, starttls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
    // The server's certificate and name are checked, against the program's CA
    // bundle when there is one, else the system's.
    const std::string bundle = "cacert.pem";
    std::error_code ec;
    if (std::filesystem::is_regular_file(bundle, ec)) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
    // Credentials are set only when email_authentication is nonzero; otherwise no login is tried.
    const bool login = s.email_authentication != 0;
    if (login) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, s.email_user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, s.email_pwd.c_str());
    }

    // Greeting, EHLO, STARTTLS and EHLO again, login: libcurl does these on
    // connecting. A NOOP makes the connection stand on its own, so that a
    // refused login is told apart from a refused transaction.
    if (s.email_security != "SSL") LOG_DEBUG("setting mail server up");
    if (starttls) LOG_DEBUG("starting TLS");
    if (login) LOG_DEBUG("logging in");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOOP");
    session.perform("connecting to the mail server");
    if (s.email_security != "SSL") LOG_DEBUG("set up mail server");
    if (starttls) LOG_DEBUG("done starting TLS");
    if (login) LOG_DEBUG("logged in");
    // Clearing the custom request makes the following performs send mail instead of NOOP.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);

    // MAIL FROM uses the address in email_user, while the From header uses email_from.
    const std::string sender = "<" + envelope_address(s.email_user) + ">";
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, sender.c_str());
    // Like any mail client: one refused address does not stop the others.
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_upload);
    RcptWatch watch;
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, RcptWatch::on_debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &watch);
    // libcurl calls the debug function only in verbose mode, so RcptWatch would see nothing
    // without this.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    bool delivered_any = false;

    // Delivers one transaction; gives the recipients the server took.
    auto deliver = [&](const std::vector<std::string>& recipients,
                       const std::optional<std::string>& to_header) {
        // curl_slist_append returns the list head; releasing before reset keeps the owner from
        // freeing the list it just extended, and on a null result the old list stays owned and is
        // freed.
        Slist rcpt;
        for (const auto& r : recipients) {
            curl_slist* next =
                curl_slist_append(rcpt.get(), ("<" + envelope_address(r) + ">").c_str());
            if (!next) throw std::runtime_error("out of memory");
            rcpt.release();
            rcpt.reset(next);
        }
        std::string message = render_mail(content, to_header);
        Upload upload{&message};
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt.get());
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
        watch.refused.clear();
        watch.replies.clear();
        bool all_refused = false;
        try {
            session.perform("sending the mail");
        } catch (const std::exception&) {
            // Every recipient refused is the server's answer about the
            // addresses, not a fault of the connection: the others still go out.
            all_refused = !watch.refused.empty() && watch.refused.size() >= recipients.size();
            if (!all_refused) throw;
        }
        // The handle no longer points at the list that is freed when this lambda returns.
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
        for (const auto& reply : watch.replies) {
            LOG_WARNING("Recipient refused by {}: {}", s.email_server, reply);
        }
        std::vector<std::string> taken;
        // Entries are compared by envelope address; a refused address is listed once across all
        // transactions of the attempt.
        for (const auto& r : recipients) {
            std::string address = envelope_address(r);
            if (std::find(watch.refused.begin(), watch.refused.end(), address) !=
                watch.refused.end()) {
                if (std::find(refused.begin(), refused.end(), address) == refused.end())
                    refused.push_back(address);
            } else {
                taken.push_back(util::trim(r));
            }
        }
        // A transaction counts only when the server took someone and did not refuse everyone.
        if (!all_refused && !taken.empty()) delivered_any = true;
        return taken;
    };

    // Each announcement is logged and also sent as a status_line event holding a JSON message
    // line.
    auto announce = [&](std::string_view kind, const std::string& recipients) {
        std::string now = util::format_local_time(runtime_.clock.now(), kTimeFormat);
        LOG_INFO("{} {} Email sent to {} via {} on port {} using {} {} {}", type, kind, recipients,
                 s.email_server, s.email_port, s.email_security, subject, now);
        nlohmann::ordered_json line;
        line["message"] = fmt::format("{} {} {} Email Sent at {}\n", subject, type, kind, now);
        // A subject from a tone file need not be UTF-8; the line must still go out.
        runtime_.emit("status_line", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };

    if (!plan.group.empty()) {
        std::vector<std::string> recipients = plan.group;
        std::optional<std::string> header;
        // bcc 0 shows the group in To. With bcc and copy_from_email 1, To shows email_from and
        // email_from is added as a recipient, so the group is copied blind; otherwise there is no
        // To header.
        if (s.bcc == 0) {
            header = join(plan.group, ", ");
        } else if (s.copy_from_email == 1) {
            header = s.email_from;
            recipients.push_back(s.email_from);
        }
        auto taken = deliver(recipients, header);
        if (!taken.empty()) announce("Group", join(taken, ", "));
    }
    // Each sequential entry is its own transaction on the same connection; with bcc and
    // copy_from_email 1 its To shows email_from, but email_from is not added as a recipient here.
    for (const auto& entry : plan.sequential) {
        std::optional<std::string> header;
        if (s.bcc == 0) {
            header = entry;
        } else if (s.copy_from_email == 1) {
            header = s.email_from;
        }
        if (!deliver({entry}, header).empty()) announce("Individual", util::trim(entry));
    }
    // An attempt where nobody was taken throws a plain runtime_error, which send_mail counts as a
    // failed attempt and retries.
    if (!delivered_any)
        throw std::runtime_error("the mail server refused every recipient: " + join(refused, ", "));
    return type;
}

}  // namespace hk::deliver
