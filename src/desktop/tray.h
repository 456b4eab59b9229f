#pragma once

// The tray icon and the way the process ends. After start-up the main thread
// belongs to the tray's event loop (GTK), which runs the detection loop on the
// thread "Harkwell-main"; without a display or a usable tray the main thread
// runs the detection loop itself.
//
// On Linux the tray is an application indicator (Ayatana AppIndicator or its
// predecessor), else GTK's own status icon (the general tray), else none.
// Every GTK call after the main loop has started goes through GTK's idle queue,
// so GTK objects are touched only on the main thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "desktop/gtk_library.h"

namespace hk::desktop {

enum class TrayBackend { None, General, Gtk };

class Tray {
  public:
    struct Options {
        std::filesystem::path executable;  // where the tray picture is looked for
        std::filesystem::path icons_dir;   // "~/.local/share/icons"
        // Starts a program without waiting; -1 when it could not start.
        std::function<int(const std::vector<std::string>&)> start_program;
        std::function<std::string()> kernel_release;
        std::function<std::string(const char*)> environment;  // empty when unset
    };

    // `run_detection_loop` is the detection loop's start(); it returns only
    // when the loop failed or was wired not to end the process.
    Tray(app::Runtime& rt, std::function<void()> run_detection_loop, Options options);
    Tray(app::Runtime& rt, std::function<void()> run_detection_loop);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Start-up's last step: returns when the tray has ended, or, without a
    // tray, when the detection loop returns.
    void hand_over();

    // "Open Harkwell GUI " followed by the instance id.
    std::string menu_label() const;
    // http://localhost:{port}/index.html in a browser.
    void tray_open_gui_browser();
    // Any thread: the running tray shows the current menu label.
    void update_icon_menu();
    void shutdown_requested_set_true();
    // The detection loop's end: the tray's main loop is asked to quit.
    void tray_stop_after_shutdown();

    TrayBackend backend() const { return backend_.load(); }

  private:
    void run_linux_tray_or_fallback();
    void run_linux_tray_gtk();  // throws when the indicator cannot be built
    void run_general_tray();    // throws when the status icon cannot be built
    void init_gtk();
    void run_main_loop();
    void start_detection_thread();

    static void on_open(void* widget, void* self);
    static void on_quit(void* widget, void* self);
    static void on_popup(void* icon, unsigned button, unsigned time, void* self);
    static int idle_start(void* self);
    static int idle_update_label(void* self);
    static int idle_quit(void* self);

    app::Runtime& rt_;
    std::function<void()> run_detection_loop_;
    Options options_;

    std::atomic<TrayBackend> backend_{TrayBackend::None};
    std::unique_ptr<GtkLibrary> gtk_;  // set before the main loop starts, never replaced
    bool gtk_ready_ = false;
    std::unique_ptr<IndicatorLibrary> indicator_lib_;
    // _gtk_tray_widgets: the indicator and its open item (GTK thread only).
    void* indicator_ = nullptr;
    void* open_item_ = nullptr;
    void* status_icon_ = nullptr;
    void* general_menu_ = nullptr;
    std::thread detection_thread_;
};

}  // namespace hk::desktop
