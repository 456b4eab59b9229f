/*
 * Serves test mail for the web interface. handle_mail_request parses the JSON body, reads the four
 * text members, and refuses an attachment that does not resolve inside the audio directory. It
 * then lets the sender deliver while the request waits. Every outcome, success or failure, leaves
 * as the sender's result record in JSON, so the route always answers with that record and never
 * with an HTTP error.
 */
#include "web/mail_routes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/runtime.h"
#include "deliver/mail_transport.h"

namespace hk::web {

namespace {

// A missing or null member reads as empty text; any other kind is a failure.
std::string text_member(const nlohmann::json& request, const char* name) {
    auto it = request.find(name);
    if (it == request.end() || it->is_null()) return "";
    // The message thrown here becomes the error record's text through handle_mail_request's catch.
    if (!it->is_string()) throw std::invalid_argument(std::string("'") + name + "' must be text");
    return it->get<std::string>();
}

std::string error_record(const std::string& message) {
    return deliver::MailResult{"error", message}.to_json();
}

}  // namespace

bool is_audio_attachment(const std::string& attach, const std::filesystem::path& working_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // canonical needs the path to exist and follows links, so a missing audio directory refuses
    // every attachment.
    fs::path audio = fs::canonical(working_dir / "audio", ec);
    if (ec) return false;
    fs::path file = fs::canonical(working_dir / attach, ec);
    if (ec || !fs::is_regular_file(file, ec)) return false;
    // Component-wise prefix: "audio2/x" is not inside "audio".
    auto [audio_end, file_it] = std::mismatch(audio.begin(), audio.end(), file.begin(), file.end());
    // Example: audio /srv/h/audio and file /srv/h/audio/a.wav leave audio_end at the end and
    // file_it on a.wav, so the result is true; the audio directory itself leaves file_it at the
    // end, so false.
    return audio_end == audio.end() && file_it != file.end();
}

std::string handle_mail_request(const std::string& request_body, deliver::MailSender& sender,
                                const std::filesystem::path& working_dir) {
    try {
        auto request = nlohmann::json::parse(request_body);
        if (!request.is_object()) throw std::invalid_argument("the request must be a JSON object");
        std::string to = text_member(request, "to");
        std::string subject = text_member(request, "subject");
        std::string body = text_member(request, "body");
        std::string attach = text_member(request, "attach");
        if (!attach.empty() && !is_audio_attachment(attach, working_dir)) {
            LOG_WARNING("Mail not sent: attachment outside the audio directory: {}", attach);
            return error_record(kAttachmentRefused);
        }
        return sender.send_mail(to, subject, body, attach).to_json();
    } catch (const std::exception& e) {
        LOG_ERROR("{}", e.what());
        return error_record(e.what());
    }
}

void register_mail_routes(app::Runtime& runtime, deliver::MailSender& sender) {
    runtime.routes.add("POST", "/api/mail", "mail", [&sender](const app::HttpRequest& request) {
        app::HttpResponse response;
        // The working directory is read anew on each request.
        response.body = handle_mail_request(request.body, sender, std::filesystem::current_path());
        return response;
    });
}

}  // namespace hk::web
