#pragma once

// GTK 3 and an application-indicator library, loaded at run time with dlopen:
// the program has no link-time dependency on them, and a machine without a
// desktop runs without a tray. Only the few functions the tray uses are
// declared here, with opaque handles.

#include <memory>
#include <string>

namespace hk::desktop {

struct GtkLibrary {
    using Widget = void;
    using GCallback = void (*)();
    using SourceFunc = int (*)(void* data);

    int (*gtk_init_check)(int* argc, char*** argv) = nullptr;
    void (*gtk_main)() = nullptr;
    void (*gtk_main_quit)() = nullptr;
    Widget* (*gtk_menu_new)() = nullptr;
    Widget* (*gtk_menu_item_new_with_label)(const char* label) = nullptr;
    void (*gtk_menu_item_set_label)(Widget* item, const char* label) = nullptr;
    void (*gtk_menu_shell_append)(Widget* menu, Widget* item) = nullptr;
    void (*gtk_widget_show_all)(Widget* widget) = nullptr;
    void (*gtk_menu_popup_at_pointer)(Widget* menu, const void* event) = nullptr;
    void* (*gtk_icon_theme_get_default)() = nullptr;
    void (*gtk_icon_theme_prepend_search_path)(void* theme, const char* path) = nullptr;
    int (*gtk_icon_theme_rescan_if_needed)(void* theme) = nullptr;
    // The general tray icon (GtkStatusIcon).
    void* (*gtk_status_icon_new)() = nullptr;
    void* (*gtk_status_icon_new_from_pixbuf)(void* pixbuf) = nullptr;
    void (*gtk_status_icon_set_name)(void* icon, const char* name) = nullptr;
    void (*gtk_status_icon_set_title)(void* icon, const char* title) = nullptr;
    void (*gtk_status_icon_set_tooltip_text)(void* icon, const char* text) = nullptr;
    void (*gtk_status_icon_set_visible)(void* icon, int visible) = nullptr;
    // GLib, GObject and GdkPixbuf, reached through GTK's own dependencies.
    void* (*gdk_pixbuf_new_from_file)(const char* path, void** error) = nullptr;
    unsigned (*g_idle_add)(SourceFunc function, void* data) = nullptr;
    unsigned long (*g_signal_connect_data)(void* instance, const char* signal, GCallback handler,
                                           void* data, void* destroy, int flags) = nullptr;
    void (*g_error_free)(void* error) = nullptr;

    // Null, with the reason in `error`, when GTK 3 cannot be loaded.
    static std::unique_ptr<GtkLibrary> load(std::string& error);
    // The message of a GError.
    static std::string error_text(void* gerror);
};

struct IndicatorLibrary {
    // AppIndicatorCategory and AppIndicatorStatus values.
    static constexpr int kCategoryApplicationStatus = 0;
    static constexpr int kStatusActive = 1;

    std::string name;  // the library file that was loaded
    void* (*app_indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
    // Optional: not every version offers these.
    void* (*app_indicator_new_with_path)(const char* id, const char* icon_name, int category,
                                         const char* icon_theme_path) = nullptr;
    void (*app_indicator_set_icon_theme_path)(void* indicator, const char* path) = nullptr;
    void (*app_indicator_set_title)(void* indicator, const char* title) = nullptr;
    void (*app_indicator_set_status)(void* indicator, int status) = nullptr;
    void (*app_indicator_set_menu)(void* indicator, void* menu) = nullptr;

    // The Ayatana application-indicator library, else the older one of the
    // same interface. HARKWELL_APPINDICATOR_LIBRARY names another library file
    // to use instead ("none": no indicator). Null, with the reason, when none loads.
    static std::unique_ptr<IndicatorLibrary> load(std::string& error);
};

}  // namespace hk::desktop
