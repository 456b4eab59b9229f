/*
 * Creates a service notifier and has each completed detection pass call it, so the notifier must
 * outlive the hook.
 */
#include "detect/wire_service.h"

namespace hk::detect {

std::unique_ptr<app::ServiceNotifier> wire_service(DetectionParts& detection) {
    auto notifier = std::make_unique<app::ServiceNotifier>();
    app::ServiceNotifier* n = notifier.get();
    detection.hooks.pass_completed = [n] { n->pass_completed(); };
    return notifier;
}

}  // namespace hk::detect
