/*
 * Creates a mail transport bound to the runtime.
 */
#include "deliver/wire_mail.h"

namespace hk::deliver {

std::unique_ptr<MailTransport> wire_mail(app::Runtime& runtime) {
    return std::make_unique<MailTransport>(runtime);
}

}  // namespace hk::deliver
