/*
 * Builds the tray and hooks it into start-up: the tray's start callback runs the detection loop,
 * start-up's hand-over passes control to the tray, the detection loop's stop hook stops the tray,
 * and the web app's build step is extended so saved settings refresh the tray menu.
 */
#include "desktop/wire_desktop.h"

#include <filesystem>
#include <system_error>

namespace hk::desktop {

std::unique_ptr<Tray> wire_desktop(app::Runtime& runtime, app::StartupHooks& startup,
                                   detect::DetectionParts& detection, web::WebParts& web,
                                   const std::string& argv0) {
    Tray::Options options;
    std::error_code ec;
    // The path comes from the /proc link; when reading it fails, argv0 is used instead.
    options.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) options.executable = argv0;
    detect::DetectionParts* d = &detection;
    auto tray = std::make_unique<Tray>(
        runtime, [d] { d->loop->start(); }, std::move(options));
    Tray* t = tray.get();
    startup.hand_over = [t] { t->hand_over(); };
    detection.hooks.stop_tray = [t] { t->tray_stop_after_shutdown(); };
    web::WebParts* w = &web;
    // The earlier build step is moved in and runs first, so the server exists before its hook is
    // set; without a server no label update is wired.
    startup.create_web_app = [build = std::move(startup.create_web_app), w, t] {
        if (build) build();
        if (w->server) w->server->hooks.exchange.update_tray_label = [t] { t->update_icon_menu(); };
    };
    return tray;
}

}  // namespace hk::desktop
