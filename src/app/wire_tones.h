#pragma once

// The tone sets, loaded once at start-up; the detection loop refreshes them and
// the editors reload them, each through its own wiring.

#include <memory>

#include "app/runtime.h"
#include "app/startup.h"
#include "app/tones.h"

namespace hk::app {

std::unique_ptr<Tones> wire_tones(Runtime& runtime, StartupHooks& startup);

}  // namespace hk::app
