/*
 * Test mail sender that stores each request as a Call under a mutex and returns the same result
 * for every one.
 */
#pragma once

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "deliver/mail_transport.h"

namespace hk::test {

// Keeps every mail it is asked to send and answers with a fixed result.
class RecordingMailSender : public deliver::MailSender {
public:
    struct Call {
        std::string to, subject, body, attach;
        bool operator==(const Call&) const = default;
        // Orders lexicographically by to, subject, body, then attach, so calls can be sorted or
        // put in a set and compared regardless of send order.
        bool operator<(const Call& o) const {
            return std::tie(to, subject, body, attach) < std::tie(o.to, o.subject, o.body, o.attach);
        }
    };

    // Changing result affects later sends only.
    deliver::MailResult result{"success", "sent"};

    deliver::MailResult send_mail(const std::string& to, const std::string& subject,
                                  const std::string& body, const std::string& attach) override {
        std::scoped_lock lock(mutex_);
        calls_.push_back({to, subject, body, attach});
        return result;
    }

    std::vector<Call> calls() const {
        std::scoped_lock lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace hk::test
