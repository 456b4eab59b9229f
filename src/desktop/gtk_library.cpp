/*
 * Loads GTK 3 and an application-indicator library at run time with dlopen and fills the
 * function-pointer tables declared in the header. A local Resolver looks up each symbol in an
 * opened handle: a required one that is absent is recorded only if no earlier name was, and an
 * optional one that is absent is simply left null. GtkLibrary::load opens one fixed library and
 * fails as a whole when any required symbol is absent. IndicatorLibrary::load tries candidate
 * files in order, closes each one that lacks a required symbol, and joins every failure into the
 * error text.
 */
#include "desktop/gtk_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace hk::desktop {

namespace {

// Resolves every named function; the first missing one is the error.
class Resolver {
  public:
    explicit Resolver(void* handle) : handle_(handle) {}
    template <typename Fn>
    void required(Fn& fn, const char* name) {
        // dlsym yields null for an absent symbol, so the field stays null, and the name is kept
        // only when no earlier name was missing; later misses are not reported.
        fn = reinterpret_cast<Fn>(dlsym(handle_, name));
        if (!fn && missing_.empty()) missing_ = name;
    }
    template <typename Fn>
    void optional(Fn& fn, const char* name) {
        // An absent optional symbol leaves the pointer null, so callers test it before calling.
        fn = reinterpret_cast<Fn>(dlsym(handle_, name));
    }
    const std::string& missing() const { return missing_; }

  private:
    void* handle_;
    std::string missing_;
};

// dlerror returns the last dl failure and clears it; it gives null when nothing failed since the
// last call, hence the fixed fallback text.
std::string dl_error() {
    const char* e = dlerror();
    return e ? e : "unknown error";
}

}  // namespace

// The libraries stay loaded for the life of the process: GTK cannot be unloaded.
std::unique_ptr<GtkLibrary> GtkLibrary::load(std::string& error) {
    // RTLD_NOW resolves every symbol at load time, so a broken install fails here and not at a
    // first call; RTLD_GLOBAL makes GTK's symbols available to libraries opened later.
    void* handle = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        error = fmt::format("GTK 3 not available: {}", dl_error());
        return nullptr;
    }
    auto lib = std::make_unique<GtkLibrary>();
    Resolver r(handle);
// HK_REQ(x) expands to r.required(lib->x, "x"), so each field name doubles as the symbol looked
// up.
#define HK_REQ(name) r.required(lib->name, #name);
    HK_REQ(gtk_init_check)
    HK_REQ(gtk_main)
    HK_REQ(gtk_main_quit)
    HK_REQ(gtk_menu_new)
    HK_REQ(gtk_menu_item_new_with_label)
    HK_REQ(gtk_menu_item_set_label)
    HK_REQ(gtk_menu_shell_append)
    HK_REQ(gtk_widget_show_all)
    HK_REQ(gtk_menu_popup_at_pointer)
    HK_REQ(gtk_status_icon_new)
    HK_REQ(gtk_status_icon_new_from_pixbuf)
    HK_REQ(gtk_status_icon_set_name)
    HK_REQ(gtk_status_icon_set_title)
    HK_REQ(gtk_status_icon_set_tooltip_text)
    HK_REQ(gtk_status_icon_set_visible)
    HK_REQ(gdk_pixbuf_new_from_file)
    HK_REQ(g_idle_add)
    HK_REQ(g_signal_connect_data)
    HK_REQ(g_error_free)
#undef HK_REQ
    r.optional(lib->gtk_icon_theme_get_default, "gtk_icon_theme_get_default");
    r.optional(lib->gtk_icon_theme_prepend_search_path, "gtk_icon_theme_prepend_search_path");
    r.optional(lib->gtk_icon_theme_rescan_if_needed, "gtk_icon_theme_rescan_if_needed");
    if (!r.missing().empty()) {
        error = fmt::format("GTK 3 lacks {}", r.missing());
        return nullptr;
    }
    return lib;
}

std::string GtkLibrary::error_text(void* gerror) {
    // GError: { GQuark domain; gint code; gchar* message; }
    struct GErrorLayout {
        unsigned domain;
        int code;
        char* message;
    };
    // A local struct with GError's field order is used to read the message; a null error or null
    // message yields a fixed text.
    auto* e = static_cast<GErrorLayout*>(gerror);
    return e && e->message ? e->message : "unknown error";
}

std::unique_ptr<IndicatorLibrary> IndicatorLibrary::load(std::string& error) {
    std::vector<std::string> candidates = {"libayatana-appindicator3.so.1",
                                           "libappindicator3.so.1"};
    // A non-empty variable replaces both default candidates, so only that one file, or "none", is
    // tried.
    if (const char* chosen = std::getenv("HARKWELL_APPINDICATOR_LIBRARY"); chosen && *chosen) {
        candidates = {chosen};
    }
    std::string failures;
    for (const auto& name : candidates) {
        // "none" opens nothing; its message replaces any earlier failures, and with a single
        // candidate the loop ends here.
        if (name == "none") {
            failures = "indicator disabled by HARKWELL_APPINDICATOR_LIBRARY";
            continue;
        }
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!handle) {
            // Failures are joined with "; ", one entry per candidate that could not be opened.
            failures += (failures.empty() ? "" : "; ") + dl_error();
            continue;
        }
        auto lib = std::make_unique<IndicatorLibrary>();
        lib->name = name;
        Resolver r(handle);
        r.required(lib->app_indicator_new, "app_indicator_new");
        r.required(lib->app_indicator_set_status, "app_indicator_set_status");
        r.required(lib->app_indicator_set_menu, "app_indicator_set_menu");
        r.optional(lib->app_indicator_new_with_path, "app_indicator_new_with_path");
        r.optional(lib->app_indicator_set_icon_theme_path, "app_indicator_set_icon_theme_path");
        r.optional(lib->app_indicator_set_title, "app_indicator_set_title");
        // The first candidate with all three required symbols wins, and its handle stays open.
        if (r.missing().empty()) return lib;
        failures += (failures.empty() ? "" : "; ") + fmt::format("{} lacks {}", name, r.missing());
        // A library lacking a required symbol is closed before the next candidate is tried.
        dlclose(handle);
    }
    error = fmt::format("no application-indicator library: {}", failures);
    return nullptr;
}

}  // namespace hk::desktop
