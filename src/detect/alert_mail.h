#pragma once

// The alerts' e-mail seams served by the mail code: the "before" e-mails of a
// new alert, the "after" e-mails of each group after the hand-off, and the
// text e-mail of a stacked tone set.

#include "detect/alert.h"

namespace hk::deliver {
class AlertMailer;
}  // namespace hk::deliver

namespace hk::detect {

// Fills send_emails, send_emails_for_pager_group and send_text_mail of
// `services`. `mailer` must outlive every alert.
void connect_alert_mail(AlertServices& services, deliver::AlertMailer& mailer);

}  // namespace hk::detect
