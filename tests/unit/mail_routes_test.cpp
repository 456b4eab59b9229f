/*
 * Checks the mail web route. is_audio_attachment decides whether a requested path names an
 * existing regular file inside the audio directory under a base directory. handle_mail_request
 * parses a JSON body, validates it, calls the mail sender only for a valid request, and answers
 * with a JSON record holding status and message.
 */
#include "web/mail_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/recording_mail_sender.h"
#include "fakes/temp_dir.h"

namespace hk::web {
namespace {

TEST(MailRoute, AttachmentMustBeAFileOfTheAudioDirectory) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "audio/sub");
    std::filesystem::create_directories(dir / "audio2");
    dir.write("audio/a.mp3", "x");
    dir.write("audio/sub/b.wav", "x");
    dir.write("audio2/c.mp3", "x");
    dir.write("config.cfg", "secret");
    // This link sits inside audio but points at a file outside it, and the case table expects it
    // to be refused.
    std::filesystem::create_symlink(dir / "config.cfg", dir / "audio/link.mp3");
    // Accepted paths are relative ones with or without "./", nested subdirectories, and an
    // absolute path into the audio directory. Refused are ".." escapes, the symlink, the sibling
    // "audio2" (sharing a name prefix is not enough), the directory itself, a missing file, and an
    // absolute path outside the base.
    const std::pair<std::string, bool> cases[] = {
        {"audio/a.mp3", true},
        {"./audio/a.mp3", true},
        {"audio/sub/b.wav", true},
        {(dir / "audio/a.mp3").string(), true},
        {"audio/../config.cfg", false},
        {"audio/sub/../../config.cfg", false},
        {"audio/link.mp3", false},
        {"audio2/c.mp3", false},
        {"audio", false},
        {"audio/missing.mp3", false},
        {"/etc/passwd", false},
    };
    for (const auto& [attach, allowed] : cases) {
        EXPECT_EQ(is_audio_attachment(attach, dir.path()), allowed) << attach;
    }
}

TEST(MailRoute, AnswersWithTheResultRecord) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "audio");
    dir.write("audio/a.mp3", "x");
    struct Case {
        const char* body;
        bool sends;
        std::string status, message;
    };
    // An empty expected message skips the exact-text check. The "not json" case therefore only
    // checks its status and that some message is present.
    const Case cases[] = {
        {R"({"to":"a@x.com","subject":"S","body":"B","attach":"./audio/a.mp3"})", true, "success", "sent"},
        {R"({"to":"a@x.com","subject":"S","body":"B"})", true, "success", "sent"},
        {R"({"to":"a@x.com","subject":"S","body":"B","attach":"../config.cfg"})", false, "error",
         kAttachmentRefused},
        {R"({"to":"a@x.com","subject":"S","body":"B","attach":"/etc/passwd"})", false, "error",
         kAttachmentRefused},
        {R"({"to":["a@x.com"]})", false, "error", "'to' must be text"},
        {"not json", false, "error", ""},
    };
    for (const auto& c : cases) {
        test::RecordingMailSender sender;
        auto answer = nlohmann::json::parse(handle_mail_request(c.body, sender, dir.path()));
        EXPECT_EQ(answer["status"], c.status) << c.body;
        if (!c.message.empty()) {
            EXPECT_EQ(answer["message"], c.message) << c.body;
        }
        // Every answer, even for unparseable input, must carry a non-empty message.
        EXPECT_FALSE(answer["message"].get<std::string>().empty()) << c.body;
        // The sender must be called exactly once for each accepted request and never for a refused
        // one. A request without an attachment counts as accepted.
        EXPECT_EQ(sender.calls().size(), c.sends ? 1u : 0u) << c.body;
    }
    test::RecordingMailSender sender;
    handle_mail_request(R"({"to":"a@x.com","subject":"S","body":"B","attach":"./audio/a.mp3"})", sender,
                        dir.path());
    // The sender receives the fields exactly as given, and the attachment path is passed on
    // unnormalised, still starting with "./".
    EXPECT_EQ(sender.calls()[0], (test::RecordingMailSender::Call{"a@x.com", "S", "B", "./audio/a.mp3"}));
}

}  // namespace
}  // namespace hk::web
