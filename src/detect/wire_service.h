#pragma once

// The service manager's readiness and watchdog, fed by the detection loop's
// completed passes.

#include <memory>

#include "app/service_notifier.h"
#include "detect/wire_detection.h"

namespace hk::detect {

std::unique_ptr<app::ServiceNotifier> wire_service(DetectionParts& detection);

}  // namespace hk::detect
