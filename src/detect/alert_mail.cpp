/*
 * Fills an alert's e-mail service hooks with lambdas that forward to the mailer. Each lambda turns
 * a PagerGroup into a MailGroup made of its description and alert time. The lambdas hold the
 * mailer by reference, so it must stay alive for as long as any alert can call them.
 */
#include "detect/alert_mail.h"

#include "deliver/alert_mailer.h"
#include "deliver/mail_transport.h"

namespace hk::detect {

namespace {

deliver::MailGroup mail_group(const PagerGroup& group) { return {group.description, group.alert_time}; }

}  // namespace

void connect_alert_mail(AlertServices& services, deliver::AlertMailer& mailer) {
    services.send_emails = [&mailer](const std::vector<PagerGroup>& groups, const app::ToneRecord& record,
                                     const std::string& email_type) {
        std::vector<deliver::MailGroup> mail_groups;
        for (const auto& g : groups) mail_groups.push_back(mail_group(g));
        // All groups go to the mailer in one call, in the order given.
        mailer.send_emails(mail_groups, record, email_type);
    };
    // The e-mail names the group's own files, whatever path the hand-off found.
    services.send_emails_for_pager_group = [&mailer](const PagerGroup& group, const app::ToneRecord& record,
                                                     const std::string& email_type, const std::string&) {
        mailer.send_emails_for_pager_group(mail_group(group), record, email_type);
    };
    // Already on a thread of its own.
    services.send_text_mail = [&mailer](const PagerGroup& group, const std::string& to,
                                        const std::string& subject, const std::string& body) {
        mailer.send_stacked_text_mail(mail_group(group), to, subject, body);
    };
}

}  // namespace hk::detect
