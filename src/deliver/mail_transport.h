#pragma once

// send_mail: the one way mail leaves Harkwell. One SMTP connection per attempt,
// the group transaction then one transaction per sequential recipient, three
// attempts 5 s apart. Blocks; callers that must not wait run it in the task
// pool or on a thread of their own.

#include <string>
#include <vector>

namespace hk::app {
struct Runtime;
struct Settings;
}  // namespace hk::app

namespace hk::deliver {

struct MailResult {
    std::string status;   // "success" or "error"
    std::string message;  // shown unchanged by the web interface

    bool ok() const { return status == "success"; }
    std::string to_json() const;
};

inline constexpr const char* kMailFailedMessage = "max retries exceeded, failed to send email";
// Starts the line of the result that names the recipients the server refused.
inline constexpr const char* kRefusedPrefix = "Refused by the mail server: ";

// Anything that can send a mail: the SMTP transport, or a recorder in tests.
class MailSender {
public:
    virtual ~MailSender() = default;
    // `to` is a comma-separated recipient text; `attach` a file path or empty.
    virtual MailResult send_mail(const std::string& to, const std::string& subject,
                                 const std::string& body, const std::string& attach) = 0;
};

class MailTransport : public MailSender {
public:
    static constexpr int kAttempts = 3;
    static constexpr double kRetrySleepSeconds = 5.0;
    static constexpr long kTimeoutSeconds = 25;

    // Settings, clock (retry sleeps) and the status-line broadcast come from
    // the runtime; the settings are read once at the start of every attempt.
    explicit MailTransport(app::Runtime& runtime) : runtime_(runtime) {}

    MailResult send_mail(const std::string& to, const std::string& subject,
                         const std::string& body, const std::string& attach) override;

private:
    // One attempt from scratch; throws on any failure. Recipients the server
    // refused are added to `refused`; they do not fail the attempt unless no
    // one at all got the mail.
    std::string attempt(const app::Settings& settings, const std::string& to,
                        const std::string& subject, const std::string& body,
                        const std::string& attach, std::vector<std::string>& refused);

    app::Runtime& runtime_;
};

}  // namespace hk::deliver
