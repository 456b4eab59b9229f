#pragma once

// Which e-mails an alert sends, per pager group: the recording to the tone
// set's mp3 recipients and the text notice, "before" (when a new alert opens)
// and "after" (once the group's files are written), with the tone set's daily
// exclusion window. Every mail is queued on the task pool; nothing here waits
// for a delivery.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tone_record.h"

namespace hk::app {
struct Runtime;
}

namespace hk::deliver {

class MailSender;

// What the e-mails of one pager group need of it.
struct MailGroup {
    std::string description;
    double alert_time = 0.0;  // seconds since the epoch
};

// The base name of a group's audio files: the description with blanks as "_",
// then "_" and the alert time as %Y_%m_%d_%H_%M_%S in local time.
std::string audio_base_name(const std::string& description, double alert_time);

// Fills the e-mail template tags of a subject and body: (subject, body,
// description, alert time, audio file name) -> (subject, body).
using EmailTagFiller = std::function<std::pair<std::string, std::string>(
    const std::string& subject, const std::string& body, const std::string& description,
    std::optional<double> alert_time, const std::string& file_name)>;

class AlertMailer {
public:
    // `redundant_delay` gives the delay of a redundant instance in seconds
    // (0 without redundancy); empty means no redundancy.
    AlertMailer(app::Runtime& runtime, MailSender& sender, EmailTagFiller fill_tags,
                std::function<double()> redundant_delay = {});

    // Per group in order; unknown tones send nothing.
    void send_emails(const std::vector<MailGroup>& pager_groups, const app::ToneRecord& record,
                     std::string_view email_type = "after");
    void send_emails_for_pager_group(const MailGroup& group, const app::ToneRecord& record,
                                     std::string_view email_type = "after");

    // The part of `recipients` that may be mailed now under the record's
    // window. Never fails: on a bad window the list comes back unfiltered.
    std::string apply_email_exclusions(const std::string& recipients,
                                       const app::ToneRecord& record) const;

    // The text e-mail of a page stacked into an alert, sent on the caller's thread.
    void send_stacked_text_mail(const MailGroup& group, const std::string& to,
                                const std::string& subject, const std::string& body);

  private:
    // `kind` names the mail in the alert events ("recording", "text", "text before").
    void queue_mail(const MailGroup& group, std::string kind, std::string to, std::string subject,
                    std::string body, std::string attach);

    app::Runtime& runtime_;
    MailSender& sender_;
    EmailTagFiller fill_tags_;
    std::function<double()> redundant_delay_;
};

}  // namespace hk::deliver
