/*
 * Mails alert notices per pager group for a tone record: text mails before recording, and
 * recording and text mails after it. Each mail is published as a pending Delivery event, then sent
 * on the task pool, and its outcome is published under the same delivery id. Recipient lists first
 * pass apply_email_exclusions, which drops the excluded addresses while the current local time
 * lies inside the record's daily exclusion window. Errors inside one group are logged and do not
 * stop the other groups.
 */
#include "deliver/alert_mailer.h"

#include <cctype>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "app/log.h"
#include "app/runtime.h"
#include "deliver/mail_transport.h"
#include "util/text.h"

namespace hk::deliver {

namespace {

constexpr const char* kAudioDir = "./audio/";

bool sends_before(const std::string& when) { return when == "before record" || when == "both"; }
bool sends_after(const std::string& when) { return when == "after record" || when == "both"; }

const std::string& name_for_log(const app::ToneRecord& record) {
    static const std::string unknown = "Unknown tone";
    return record.description.empty() ? unknown : record.description;
}

// Today at "HH:MM" (seconds 0) in local time, as epoch seconds.
double today_at(const std::string& hh_mm, const std::tm& today) {
    auto parts = util::split(hh_mm, ':');
    if (parts.size() < 2) throw std::invalid_argument("not a time of day: '" + hh_mm + "'");
    auto hour = util::parse_int(parts[0]);
    auto minute = util::parse_int(parts[1]);
    if (!hour || !minute) throw std::invalid_argument("not a time of day: '" + hh_mm + "'");
    if (*hour < 0 || *hour > 23) throw std::out_of_range("hour must be in 0..23: '" + hh_mm + "'");
    if (*minute < 0 || *minute > 59) throw std::out_of_range("minute must be in 0..59: '" + hh_mm + "'");
    std::tm tm = today;
    tm.tm_hour = static_cast<int>(*hour);
    tm.tm_min = static_cast<int>(*minute);
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

// Deletes each occurrence of `needle` ("address,") that starts an entry. An
// address that merely ends like an excluded one (ab@y.com for b@y.com) stays:
// cutting it would mail a made-up address and miss a recipient.
std::string remove_address(std::string text, const std::string& needle) {
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        if (pos == 0 || text[pos - 1] == ',' || std::isspace(static_cast<unsigned char>(text[pos - 1]))) {
            text.erase(pos, needle.size());
        } else {
            ++pos;
        }
    }
    return text;
}

}  // namespace

// The description with blanks as underscores, then the local alert time as
// year_month_day_hour_minute_second; the mailer appends .mp3 or .wav.
std::string audio_base_name(const std::string& description, double alert_time) {
    return util::replace_all(description, " ", "_") + "_" +
           util::format_local_time(alert_time, "%Y_%m_%d_%H_%M_%S");
}

AlertMailer::AlertMailer(app::Runtime& runtime, MailSender& sender, EmailTagFiller fill_tags,
                         std::function<double()> redundant_delay)
    : runtime_(runtime),
      sender_(sender),
      fill_tags_(std::move(fill_tags)),
      redundant_delay_(std::move(redundant_delay)) {}

namespace {

// Fresh delivery event in state "pending", timestamped now and tied to the group's page.
app::Event mail_event(app::Runtime& rt, const MailGroup& group, const std::string& kind,
                      const std::string& to, std::uint64_t id) {
    app::Event e;
    e.type = app::EventType::Delivery;
    e.time = rt.clock.now();
    e.page = {group.description, group.alert_time};
    e.channel = "mail";
    e.detail = kind;
    e.target = to;
    e.delivery_id = id;
    e.state = "pending";
    return e;
}

// Sends and publishes the outcome of a delivery announced as pending.
void send_and_publish(app::Runtime& rt, MailSender& sender, app::Event e,
                      const std::string& subject, const std::string& body,
                      const std::string& attach) {
    // A thrown exception is turned into a failed result, so an outcome is always published.
    MailResult result;
    try {
        result = sender.send_mail(e.target, subject, body, attach);
    } catch (const std::exception& ex) {
        result = {"error", ex.what()};
    }
    // The outcome reuses the pending event's delivery id with a new timestamp; a reason is added
    // only on failure.
    e.time = rt.clock.now();
    e.state = result.ok() ? "sent" : "failed";
    if (!result.ok()) e.reason = result.message;
    rt.events.publish(e);
}

}  // namespace

void AlertMailer::queue_mail(const MailGroup& group, std::string kind, std::string to,
                             std::string subject, std::string body, std::string attach) {
    MailSender& sender = sender_;
    app::Runtime& rt = runtime_;
    // The pending event is published before queueing, so observers see it even when the send
    // starts at once.
    app::Event pending = mail_event(rt, group, kind, to, app::next_delivery_id());
    rt.events.publish(pending);
    // rt and sender are captured by reference and must outlive the task; the event and message
    // texts are moved or copied into it.
    auto queued =
        rt.task_pool.run_async("send_mail", [&rt, &sender, pending, subject = std::move(subject),
                                             body = std::move(body), attach = std::move(attach)] {
            send_and_publish(rt, sender, pending, subject, body, attach);
        });
    // When the pool refuses the task, the same delivery id is marked failed right away.
    if (!queued) {
        pending.state = "failed";
        pending.reason = "could not be queued";
        rt.events.publish(pending);
    }
}

// Sends on the caller's thread and returns only after the outcome is published.
void AlertMailer::send_stacked_text_mail(const MailGroup& group, const std::string& to,
                                         const std::string& subject, const std::string& body) {
    app::Event pending = mail_event(runtime_, group, "text before", to, app::next_delivery_id());
    runtime_.events.publish(pending);
    send_and_publish(runtime_, sender_, pending, subject, body, "");
}

void AlertMailer::send_emails(const std::vector<MailGroup>& pager_groups,
                              const app::ToneRecord& record, std::string_view email_type) {
    if (record.unknown_tone) {
        LOG_INFO("Skipping email send for unknown tone detection");
        return;
    }
    for (const auto& group : pager_groups) send_emails_for_pager_group(group, record, email_type);
}

void AlertMailer::send_emails_for_pager_group(const MailGroup& group, const app::ToneRecord& record,
                                              std::string_view email_type) {
    try {
        const std::string base = audio_base_name(group.description, group.alert_time);
        auto [subject, body] = fill_tags_(record.emailSubject, record.emailBody, group.description,
                                          group.alert_time, base + ".mp3");
        LOG_DEBUG("Subject: {}", subject);
        LOG_DEBUG("Message body: {}", body);

        // After recording, the attachment is the .mp3 only when the ffmpeg flag equals 1;
        // otherwise the .wav path is attached.
        if (email_type == "after") {
            std::string recording_to = apply_email_exclusions(record.mp3Emails, record);
            if (!recording_to.empty()) {
                if (runtime_.ffmpeg.load() == 1) {
                    queue_mail(group, "recording", recording_to, subject, body,
                               kAudioDir + base + ".mp3");
                    LOG_INFO("Sending MP3 email for {}", group.description);
                } else {
                    LOG_WARNING("ffmpeg not found, sending as WAV file instead of mp3");
                    queue_mail(group, "recording", recording_to, subject, body,
                               kAudioDir + base + ".wav");
                }
            }
            std::string text_to = apply_email_exclusions(record.textEmails, record);
            // Text mail after recording goes only when textEmailSend is "after record" or "both".
            if (sends_after(record.textEmailSend) && !text_to.empty()) {
                queue_mail(group, "text", text_to, subject, body, "");
                LOG_INFO("Sending text email for {}", group.description);
            }
        } else if (email_type == "before") {
            LOG_DEBUG("Text email send: {}", record.textEmailSend);
            LOG_DEBUG("Text emails: {}", record.textEmails);
            // A pre-alert text goes only when the redundant delay is exactly 0, or no delay
            // function is set. Any email_type other than "after" or "before" sends nothing.
            double delay = redundant_delay_ ? redundant_delay_() : 0.0;
            if (!record.textEmails.empty() && delay == 0 && sends_before(record.textEmailSend)) {
                std::string text_to = apply_email_exclusions(record.textEmails, record);
                if (!text_to.empty()) {
                    queue_mail(group, "text before", text_to, subject, body, "");
                    LOG_INFO("Sending pre-alert text email for {}", group.description);
                }
            }
        }
    } catch (const std::exception& e) {
        // The exception is logged per group, so the remaining groups still get their mail.
        LOG_EXCEPTION("Error in send_emails_for_pager_group", e);
    }
}

std::string AlertMailer::apply_email_exclusions(const std::string& recipients,
                                                const app::ToneRecord& record) const {
    std::string text = recipients;
    // A trailing comma makes every address end with ",", which the exclusion needles require.
    if (!text.empty() && text.back() != ',') text += ',';
    try {
        // Either bound at "00:00" means no window, and the list is returned with only the comma
        // added.
        if (record.excludeFrom == "00:00" || record.excludeTo == "00:00") {
            LOG_DEBUG("No email exclusions found for {}", name_for_log(record));
            return text;
        }
        const double now = runtime_.clock.now();
        std::time_t t = static_cast<std::time_t>(std::floor(now));
        std::tm today{};
        localtime_r(&t, &today);
        const double start = today_at(record.excludeFrom, today);
        const double end = today_at(record.excludeTo, today);

        // Bounds are exclusive, and a window with start after end wraps midnight: from 22:00 to
        // 06:00, 23:00 and 05:00 are inside. Equal bounds never open a window.
        const bool open = (start < end && now > start && now < end) ||
                          (start > end && (now > start || now < end));
        if (!open) {
            LOG_DEBUG("Outside of email exclusion time for {}", name_for_log(record));
            return text;
        }
        // Matched on the text: an address goes only where a comma follows it directly.
        std::string filtered = text;
        for (const auto& entry : util::split(record.excludeEmails, ',')) {
            // Entries without "@" are ignored, so stray words in exclude_emails remove nothing.
            if (entry.find('@') == std::string::npos) continue;
            filtered = remove_address(filtered, util::trim(entry) + ",");
        }
        std::string result;
        // The result is rebuilt from trimmed, non-empty pieces joined by commas, with no trailing
        // comma.
        for (const auto& piece : util::split(filtered, ',')) {
            std::string address = util::trim(piece);
            if (address.empty()) continue;
            if (!result.empty()) result += ',';
            result += address;
        }
        LOG_DEBUG("Email exclusions applied for {}", name_for_log(record));
        return result;
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in apply_email_exclusions", e);
        // A bad time text such as "25:00" lands here, and mail goes to the unfiltered list.
        return text;
    }
}

}  // namespace hk::deliver
