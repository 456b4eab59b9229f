#pragma once

// Read access to the tone table for the detectors, so that they stay free of
// the table's owner and can be fed a plain list in tests.

#include <functional>

#include "app/tone_record.h"

namespace hk::detect {

// Calls `visit` for each record of the tone table in table order while holding
// the table's lock; stops early when `visit` returns false. `visit` must not
// keep references to the records.
using ToneTableWalk = std::function<void(const std::function<bool(const app::ToneRecord&)>& visit)>;

}  // namespace hk::detect
