/*
 * Implements the tray and the hand-over of the main thread. hand_over runs the detection loop
 * directly when neither DISPLAY nor WAYLAND_DISPLAY is set; otherwise it tries an application
 * indicator, then GTK's status icon, then no tray, falling through each time one throws. Both tray
 * paths load and initialise GTK once, build a menu whose open item shows the GUI in a browser, and
 * enter gtk_main, whose first idle callback starts the detection loop on its own thread. That
 * thread and other callers reach GTK only by queueing idle callbacks, which relabel the menu or
 * quit the main loop, after which the thread is joined.
 */
#include "desktop/tray.h"

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "app/log.h"
#include "desktop/tray_icons.h"
#include "util/process.h"

namespace hk::desktop {

namespace {

// Icon name passed to the indicator when the picture could not be installed into the user's icon
// theme.
constexpr const char* kFallbackIconName = "system-help";

// Release string of the running kernel, later searched for "rpi"; empty when uname fails.
std::string uname_release() {
    struct utsname u {};
    if (::uname(&u) != 0) return "";
    return u.release;
}

std::string getenv_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// GLib calls a signal handler with the signal's own arguments through a generic function pointer,
// so on_open, on_quit and on_popup, whose signatures differ, are each cast to that one type.
template <typename Fn>
GtkLibrary::GCallback callback(Fn fn) {
    return reinterpret_cast<GtkLibrary::GCallback>(fn);
}

}  // namespace

Tray::Tray(app::Runtime& rt, std::function<void()> run_detection_loop, Options options)
    : rt_(rt), run_detection_loop_(std::move(run_detection_loop)), options_(std::move(options)) {
    // Any Options member left empty falls back to the real process start, uname, getenv or user
    // icon directory, so callers replace only what they set.
    if (!options_.start_program) options_.start_program = util::start_program;
    if (!options_.kernel_release) options_.kernel_release = uname_release;
    if (!options_.environment) options_.environment = getenv_text;
    if (options_.icons_dir.empty()) options_.icons_dir = user_icons_dir();
}

Tray::Tray(app::Runtime& rt, std::function<void()> run_detection_loop)
    : Tray(rt, std::move(run_detection_loop), Options{}) {}

// A thread still joinable at destruction would end the process, so the detection thread is joined
// here if no main loop already joined it.
Tray::~Tray() {
    if (detection_thread_.joinable()) detection_thread_.join();
}

std::string Tray::menu_label() const {
    // Settings are read at each call, so a changed instance id appears at the next relabel.
    return "Open Harkwell GUI " + rt_.settings.get()->instance_id;
}

void Tray::shutdown_requested_set_true() {
    // Only the flag is set; the detection loop notices it and carries out the shutdown, after
    // which the tray is asked to quit.
    rt_.shutdown_requested = true;
}

void Tray::tray_open_gui_browser() {
    const std::string url =
        fmt::format("http://localhost:{}/index.html", rt_.settings.get()->gui_remote_access_port);
    try {
        // On a kernel whose release contains "rpi", chromium is tried first with GPU and
        // extensions disabled; a non-negative result means it started. A failed start or an
        // exception falls through to xdg-open.
        if (options_.kernel_release().find("rpi") != std::string::npos) {
            if (options_.start_program({"chromium-browser", "--disable-gpu",
                                        "--disable-software-rasterizer", "--disable-extensions",
                                        url}) >= 0) {
                return;
            }
            LOG_WARNING("Could not start chromium-browser; opening {} in the default browser", url);
        }
    } catch (const std::exception& e) {
        LOG_WARNING("{}", app::with_details("Could not start chromium-browser", e));
    }
    // xdg-open hands the address to the desktop's default browser; a failure is only logged.
    if (options_.start_program({"xdg-open", url}) < 0) {
        LOG_WARNING("Could not open {} in a browser: xdg-open could not be started", url);
    }
}

// ---- Hand-over ------------------------------------------------------------------

void Tray::hand_over() {
    // Both variables empty means no X11 or Wayland display to show a tray on.
    if (options_.environment("DISPLAY").empty() &&
        options_.environment("WAYLAND_DISPLAY").empty()) {
        LOG_INFO("No display available - running headless without a tray icon");
        run_detection_loop_();
        return;
    }
    run_linux_tray_or_fallback();
}

void Tray::run_linux_tray_or_fallback() {
    try {
        // A normal return means gtk_main has ended, so no fallback is tried.
        run_linux_tray_gtk();
        return;
    } catch (const std::exception& e) {
        LOG_WARNING("{}",
                    app::with_details(
                        "GTK application indicator tray failed - trying the general tray icon", e));
    }
    try {
        run_general_tray();
        return;
    } catch (const std::exception& e) {
        LOG_WARNING("{}",
                    app::with_details("General tray icon failed - starting without a tray", e));
    }
    // Reached only when both trays threw; with backend None, update_icon_menu and
    // tray_stop_after_shutdown do nothing, and the loop runs on this thread.
    backend_ = TrayBackend::None;
    run_detection_loop_();
}

// Both steps are guarded, so the general tray, tried after a failed indicator, reuses the loaded
// library and does not initialise GTK twice; gtk_init_check returns false when no display can be
// opened.
void Tray::init_gtk() {
    if (!gtk_) {
        std::string error;
        gtk_ = GtkLibrary::load(error);
        if (!gtk_) throw std::runtime_error(error);
    }
    if (!gtk_ready_) {
        if (!gtk_->gtk_init_check(nullptr, nullptr))
            throw std::runtime_error("GTK cannot open the display");
        gtk_ready_ = true;
    }
}

void Tray::run_linux_tray_gtk() {
    // An interrupt keeps its handler: it asks for an orderly shutdown, which the
    // detection loop carries out within one pass whatever the tray does.
    std::string error;
    init_gtk();
    indicator_lib_ = IndicatorLibrary::load(error);
    if (!indicator_lib_) throw std::runtime_error(error);
    const IndicatorLibrary& ind = *indicator_lib_;
    backend_ = TrayBackend::Gtk;
    // Cleared so that a failure below leaves no pointer from an earlier attempt for
    // idle_update_label to touch.
    indicator_ = nullptr;
    open_item_ = nullptr;

    auto png = find_tray_png(tray_png_bases(options_.executable));
    if (!png) throw std::runtime_error("Harkwell tray PNG not found (resources/Harkwell.png)");
    const std::string icons_dir = options_.icons_dir.string();
    // Whether the copy succeeded picks the icon name: "harkwell" from the user theme, or the
    // fallback name.
    const bool installed = install_png_user_icons(*png, options_.icons_dir / "hicolor");
    const char* icon_name = installed ? LINUX_TRAY_THEME_ICON_NAME : kFallbackIconName;

    // The theme functions are optional; prepending the icons directory lets GTK find the picture
    // just installed.
    if (gtk_->gtk_icon_theme_get_default) {
        if (void* theme = gtk_->gtk_icon_theme_get_default()) {
            if (gtk_->gtk_icon_theme_prepend_search_path)
                gtk_->gtk_icon_theme_prepend_search_path(theme, icons_dir.c_str());
            if (gtk_->gtk_icon_theme_rescan_if_needed) gtk_->gtk_icon_theme_rescan_if_needed(theme);
        }
    }

    // The id is unique per process, for example "harkwell-4321".
    const std::string id = fmt::format("harkwell-{}", ::getpid());
    // The with-path constructor takes the theme directory at creation; otherwise the plain one is
    // used and the directory is set afterwards when that function exists.
    if (installed && ind.app_indicator_new_with_path) {
        indicator_ = ind.app_indicator_new_with_path(id.c_str(), LINUX_TRAY_THEME_ICON_NAME,
                                                     IndicatorLibrary::kCategoryApplicationStatus,
                                                     icons_dir.c_str());
    } else {
        indicator_ = ind.app_indicator_new(id.c_str(), icon_name,
                                           IndicatorLibrary::kCategoryApplicationStatus);
        if (installed) {
            if (ind.app_indicator_set_icon_theme_path) {
                ind.app_indicator_set_icon_theme_path(indicator_, icons_dir.c_str());
            } else {
                LOG_DEBUG("AppIndicator set_icon_theme_path failed");
            }
        }
    }
    if (!indicator_)
        throw std::runtime_error(fmt::format("{} could not create an indicator", ind.name));
    ind.app_indicator_set_status(indicator_, IndicatorLibrary::kStatusActive);

    const std::string label = menu_label();
    void* menu = gtk_->gtk_menu_new();
    void* open_item = gtk_->gtk_menu_item_new_with_label(label.c_str());
    void* quit_item = gtk_->gtk_menu_item_new_with_label("Quit");
    if (!menu || !open_item || !quit_item)
        throw std::runtime_error("GTK could not build the tray menu");
    // Handlers receive `this` as their data, with no destroy notifier, so the Tray must stay alive
    // while the menu can emit signals.
    gtk_->g_signal_connect_data(open_item, "activate", callback(&Tray::on_open), this, nullptr, 0);
    gtk_->g_signal_connect_data(quit_item, "activate", callback(&Tray::on_quit), this, nullptr, 0);
    gtk_->gtk_menu_shell_append(menu, open_item);
    gtk_->gtk_menu_shell_append(menu, quit_item);
    gtk_->gtk_widget_show_all(menu);
    ind.app_indicator_set_menu(indicator_, menu);
    if (ind.app_indicator_set_title) ind.app_indicator_set_title(indicator_, label.c_str());
    // Kept so idle_update_label can relabel the open item later.
    open_item_ = open_item;

    LOG_INFO("Tray icon shown ({}, icon '{}')", ind.name, icon_name);
    // Blocks until gtk_main_quit is called from an idle callback.
    run_main_loop();
}

void Tray::run_general_tray() {
    init_gtk();
    backend_ = TrayBackend::General;
    void* error = nullptr;
    // find_tray_ico always yields a path, possibly the bare "Harkwell.ico" that does not exist;
    // the load then fails and an icon without a picture is created.
    const std::string ico = find_tray_ico(tray_png_bases(options_.executable)).string();
    void* pixbuf = gtk_->gdk_pixbuf_new_from_file(ico.c_str(), &error);
    if (!pixbuf) {
        LOG_WARNING("Could not load the tray picture {}\n{}", ico, GtkLibrary::error_text(error));
        // The GError filled by the failed load is freed after its message has been copied into the
        // log line.
        if (error) gtk_->g_error_free(error);
    }
    void* icon =
        pixbuf ? gtk_->gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_->gtk_status_icon_new();
    if (!icon) throw std::runtime_error("GTK could not create a status icon");
    const std::string label = menu_label();
    gtk_->gtk_status_icon_set_name(icon, "mon");
    gtk_->gtk_status_icon_set_title(icon, label.c_str());
    gtk_->gtk_status_icon_set_tooltip_text(icon, label.c_str());

    // One item, also activated by a click on the icon.
    void* menu = gtk_->gtk_menu_new();
    void* item = gtk_->gtk_menu_item_new_with_label(label.c_str());
    if (!menu || !item) throw std::runtime_error("GTK could not build the tray menu");
    gtk_->g_signal_connect_data(item, "activate", callback(&Tray::on_open), this, nullptr, 0);
    gtk_->gtk_menu_shell_append(menu, item);
    gtk_->gtk_widget_show_all(menu);
    // "activate" is a click on the icon and opens the GUI directly; "popup-menu" shows the
    // one-item menu through on_popup.
    gtk_->g_signal_connect_data(icon, "activate", callback(&Tray::on_open), this, nullptr, 0);
    gtk_->g_signal_connect_data(icon, "popup-menu", callback(&Tray::on_popup), this, nullptr, 0);
    status_icon_ = icon;
    general_menu_ = menu;
    open_item_ = item;

    LOG_INFO("Tray icon shown (general status icon)");
    run_main_loop();
}

void Tray::run_main_loop() {
    // idle_start is queued before gtk_main, so the detection thread starts only once the loop is
    // running and able to process its idle_quit.
    gtk_->g_idle_add(&Tray::idle_start, this);
    gtk_->gtk_main();
    // gtk_main returns after an idle_quit, queued either when the detection thread ends or by
    // tray_stop_after_shutdown; the join then waits for that thread to finish.
    if (detection_thread_.joinable()) detection_thread_.join();
}

void Tray::start_detection_thread() {
    detection_thread_ = std::thread([this] {
        // Linux limits thread names to 15 characters; "Harkwell-main" has 13.
        pthread_setname_np(pthread_self(), "Harkwell-main");
        try {
            run_detection_loop_();
        } catch (const std::exception& e) {
            LOG_EXCEPTION("Detection loop failed", e);
        }
        // However the loop ended, the tray's main loop ends with it.
        gtk_->g_idle_add(&Tray::idle_quit, this);
    });
}

void Tray::update_icon_menu() {
    // A no-op without a running tray; backend_ is atomic, so any thread may read it.
    if (backend_ == TrayBackend::None || !gtk_) return;
    try {
        // g_idle_add is GLib's way to run work on the main loop's thread from any thread, so the
        // label is changed on the GTK thread.
        gtk_->g_idle_add(&Tray::idle_update_label, this);
    } catch (const std::exception&) {
    }
}

void Tray::tray_stop_after_shutdown() {
    // Same pattern as update_icon_menu: the quit is queued for the GTK thread rather than called
    // here.
    if (backend_ == TrayBackend::None || !gtk_) return;
    try {
        gtk_->g_idle_add(&Tray::idle_quit, this);
    } catch (const std::exception&) {
    }
}

// ---- GTK thread ---------------------------------------------------------------------

void Tray::on_open(void*, void* self) {
    // Runs on the GTK thread; start_program does not wait, so the menu stays responsive.
    static_cast<Tray*>(self)->tray_open_gui_browser();
}

void Tray::on_quit(void*, void* self) {
    LOG_INFO("Quit chosen from the tray menu");
    static_cast<Tray*>(self)->shutdown_requested_set_true();
}

void Tray::on_popup(void*, unsigned, unsigned, void* self) {
    auto* tray = static_cast<Tray*>(self);
    // Shows the menu at the pointer; a null event is passed.
    if (tray->general_menu_) tray->gtk_->gtk_menu_popup_at_pointer(tray->general_menu_, nullptr);
}

int Tray::idle_start(void* self) {
    static_cast<Tray*>(self)->start_detection_thread();
    // Returning 0 removes the idle source, so each queued callback runs once.
    return 0;  // once
}

int Tray::idle_update_label(void* self) {
    auto* tray = static_cast<Tray*>(self);
    try {
        const std::string label = tray->menu_label();
        // Each widget pointer is non-null only when its tray built it, so only existing widgets
        // are relabelled.
        if (tray->open_item_) tray->gtk_->gtk_menu_item_set_label(tray->open_item_, label.c_str());
        if (tray->indicator_ && tray->indicator_lib_ &&
            tray->indicator_lib_->app_indicator_set_title) {
            tray->indicator_lib_->app_indicator_set_title(tray->indicator_, label.c_str());
        }
        if (tray->status_icon_) {
            tray->gtk_->gtk_status_icon_set_title(tray->status_icon_, label.c_str());
            tray->gtk_->gtk_status_icon_set_tooltip_text(tray->status_icon_, label.c_str());
        }
    } catch (const std::exception& e) {
        LOG_WARNING("{}", app::with_details("GTK tray menu update failed", e));
    }
    return 0;
}

int Tray::idle_quit(void* self) {
    // Ends gtk_main, which returns control to run_main_loop.
    static_cast<Tray*>(self)->gtk_->gtk_main_quit();
    return 0;
}

}  // namespace hk::desktop
