#pragma once

// The mail transport shared by the alerts' e-mails and the test mail route.

#include <memory>

#include "app/runtime.h"
#include "deliver/mail_transport.h"

namespace hk::deliver {

std::unique_ptr<MailTransport> wire_mail(app::Runtime& runtime);

}  // namespace hk::deliver
