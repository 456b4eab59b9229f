#pragma once

// The desktop wired into start-up: the hand-over of the main thread to the
// tray (or to the detection loop without one), the tray's stop at the end of
// the detection loop, and its label update after the settings editor saved.

#include <memory>
#include <string>

#include "app/runtime.h"
#include "app/startup.h"
#include "desktop/tray.h"
#include "detect/wire_detection.h"
#include "web/wire_web.h"

namespace hk::desktop {

// Wired after the detection loop and the web interface, whose start-up steps
// it extends. `argv0` stands for the program's path when the system does not
// tell it.
std::unique_ptr<Tray> wire_desktop(app::Runtime& runtime, app::StartupHooks& startup,
                                   detect::DetectionParts& detection, web::WebParts& web,
                                   const std::string& argv0);

}  // namespace hk::desktop
