#pragma once

// POST /api/mail: a test mail from the web interface, sent while the request
// waits. The attachment, when named, must be a file of the audio directory.

#include <filesystem>
#include <string>

namespace hk::app {
struct Runtime;
}
namespace hk::deliver {
class MailSender;
}

namespace hk::web {

inline constexpr const char* kAttachmentRefused =
    "The attachment must be a file in the audio directory";

// True when `attach`, resolved against `working_dir` with links followed, is a
// regular file inside working_dir/audio.
bool is_audio_attachment(const std::string& attach, const std::filesystem::path& working_dir);

// Answers the request body {"to", "subject", "body", "attach"?} with the result
// record as JSON text; every failure becomes an error record.
std::string handle_mail_request(const std::string& request_body, deliver::MailSender& sender,
                                const std::filesystem::path& working_dir);

// Adds POST /api/mail (handler "mail") to the runtime's route table; it always
// answers HTTP 200 with the result record. `sender` must outlive the server.
void register_mail_routes(app::Runtime& runtime, deliver::MailSender& sender);

}  // namespace hk::web
