// Drives the mail code with the settings of a config file, for the
// integration tests against a real SMTP server.
//
//   harkwell_mail_driver send CONFIG TO SUBJECT BODY [ATTACH]
//   harkwell_mail_driver alert CONFIG TYPE ALERT_TIME key=value...
//       (ffmpeg=0|1 and tone-set record fields; one pager group)
//
// Status-line events go to stdout as "status_line <json>", the result of
// send as "result <json>". With HARKWELL_NO_RETRY_WAIT set, retry sleeps are
// printed as "sleep <seconds>" instead of waited for.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "app/clock.h"
#include "app/emitter.h"
#include "app/log.h"
#include "app/runtime.h"
#include "app/settings.h"
#include "app/task_pool.h"
#include "deliver/alert_mailer.h"
#include "deliver/mail_transport.h"
#include "util/text.h"

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
    std::scoped_lock lock(out_mutex);
    std::cout << line << std::endl;
}

class PrintingEmitter : public hk::app::Emitter {
public:
    void emit(std::string_view event, std::string json_data) override {
        print_line(std::string(event) + " " + json_data);
    }
};

class ReportingClock : public hk::app::SystemClock {
public:
    void sleep(double seconds) override {
        if (std::getenv("HARKWELL_NO_RETRY_WAIT")) {
            print_line("sleep " + hk::util::format_decimal(seconds));
        } else {
            SystemClock::sleep(seconds);
        }
    }
};

bool set_field(hk::app::ToneRecord& r, const std::string& key, const std::string& value) {
    if (key == "description") r.description = value;
    else if (key == "emailSubject") r.emailSubject = value;
    else if (key == "emailBody") r.emailBody = value;
    else if (key == "mp3Emails") r.mp3Emails = value;
    else if (key == "textEmails") r.textEmails = value;
    else if (key == "textEmailSend") r.textEmailSend = value;
    else if (key == "excludeFrom") r.excludeFrom = value;
    else if (key == "excludeTo") r.excludeTo = value;
    else if (key == "excludeEmails") r.excludeEmails = value;
    else return false;
    return true;
}

int usage() {
    std::cerr << "usage: harkwell_mail_driver send CONFIG TO SUBJECT BODY [ATTACH]\n"
                 "       harkwell_mail_driver alert CONFIG TYPE ALERT_TIME key=value...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    std::string mode = argv[1];
    curl_global_init(CURL_GLOBAL_DEFAULT);
    hk::app::Logging::instance().setup("DEBUG", std::filesystem::current_path() / "logfiles");

    ReportingClock clock;
    PrintingEmitter emitter;
    int status = 0;
    {
        // The pool goes first at the end, so that its queued mails still find the transport.
        std::optional<hk::app::TaskPool> pool;
        pool.emplace();
        hk::app::Runtime runtime(clock, *pool);
        runtime.emitter = &emitter;
        runtime.settings.set(hk::app::load_settings_file(argv[2]));
        hk::deliver::MailTransport transport(runtime);

        if (mode == "send" && (argc == 6 || argc == 7)) {
            auto result = transport.send_mail(argv[3], argv[4], argv[5], argc == 7 ? argv[6] : "");
            print_line("result " + result.to_json());
        } else if (mode == "alert" && argc >= 5) {
            // Tags are the alert code's business; the texts go out as given.
            auto no_tags = [](const std::string& s, const std::string& b, const std::string&,
                              std::optional<double>, const std::string&) { return std::make_pair(s, b); };
            hk::deliver::AlertMailer mailer(runtime, transport, no_tags);
            hk::deliver::MailGroup group;
            group.alert_time = std::stod(argv[4]);
            runtime.ffmpeg = 1;
            hk::app::ToneRecord record;
            for (int i = 5; i < argc; ++i) {
                std::string arg = argv[i];
                auto eq = arg.find('=');
                if (eq == std::string::npos) return usage();
                if (arg.substr(0, eq) == "ffmpeg") {
                    runtime.ffmpeg = std::stoi(arg.substr(eq + 1));
                } else if (!set_field(record, arg.substr(0, eq), arg.substr(eq + 1))) {
                    return usage();
                }
            }
            group.description = record.description;
            mailer.send_emails({group}, record, argv[3]);
            pool.reset();
        } else {
            status = usage();
        }
    }
    curl_global_cleanup();
    return status;
}
