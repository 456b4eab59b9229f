/*
 * Creates the Tones and hooks start-up tone loading to updatetones; the returned object must
 * outlive the hook.
 */
#include "app/wire_tones.h"

namespace hk::app {

std::unique_ptr<Tones> wire_tones(Runtime& runtime, StartupHooks& startup) {
    auto tones = std::make_unique<Tones>(runtime);
    Tones* t = tones.get();
    startup.load_tones = [t] { t->updatetones(); };
    return tones;
}

}  // namespace hk::app
