// libFuzzer target for the JSON bodies of the web interface's POST routes:
// settings, tone sets, echo test, support upload and test mail. Any body gives
// an answer (an error one at worst), never a crash, undefined behaviour or a
// settings file that cannot be read back.
//
// The first input byte chooses the route; the rest is the body. Files are
// written in a temporary working directory of the fuzzer's own, so the corpus
// must be given by absolute path.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/clock.h"
#include "app/log.h"
#include "app/runtime.h"
#include "app/settings.h"
#include "app/task_pool.h"
#include "deliver/mail_transport.h"
#include "web/mail_routes.h"
#include "web/web_server.h"

namespace {

constexpr const char* kConfig =
    "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n";

class NoMail : public hk::deliver::MailSender {
public:
    hk::deliver::MailResult send_mail(const std::string&, const std::string&, const std::string&,
                                      const std::string&) override {
        return {"success", "not sent"};
    }
};

struct Harness {
    Harness() {
        hk::app::program_log().set_sinks({});
        hk::app::program_log().set_level(hk::app::LogLevel::Critical);
        char tmpl[] = "/tmp/hkw-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        std::filesystem::current_path(tmpl);
        std::filesystem::create_directory("gui");
        std::filesystem::create_directory("audio");
        reset_config();
        rt.settings.set_path("config.cfg");
        rt.settings.set(hk::app::load_settings_file("config.cfg"));
        hk::web::register_mail_routes(rt, mail);
    }
    void reset_config() { std::ofstream("config.cfg", std::ios::trunc) << kConfig; }

    hk::app::SystemClock clock;
    hk::app::TaskPool pool{1};
    hk::app::Runtime rt{clock, pool};
    NoMail mail;
    hk::web::WebServer server{rt, "gui"};
};

constexpr const char* kRoutes[] = {"/api/config_json", "/api/tones_json", "/api/test",
                                   "/api/support_upload", "/api/mail"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    if (size == 0) return 0;
    hk::app::HttpRequest request;
    request.method = "POST";
    request.path = kRoutes[data[0] % std::size(kRoutes)];
    request.headers = {{"Content-Type", "application/json"}};
    request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    h.rt.routes.dispatch(request);
    // Whatever was accepted, the settings file must still read.
    try {
        hk::app::load_settings_file("config.cfg");
    } catch (...) {
        __builtin_trap();
    }
    h.reset_config();
    h.rt.settings.set(hk::app::load_settings_file("config.cfg"));
    return 0;
}
