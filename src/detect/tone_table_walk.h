#pragma once

// Read access to the tone table for the detectors, so that they stay free of
// the table's owner and can be fed a plain list in tests.

#include <functional>
#include <vector>

#include "app/tone_record.h"
#include "app/tone_table.h"

namespace hk::detect {

// Calls `visit` for each record of the tone table in table order while holding
// the table's lock; stops early when `visit` returns false. `visit` must not
// keep references to the records.
using ToneTableWalk = std::function<void(const std::function<bool(const app::ToneRecord&)>& visit)>;

// The walk over the process's tone table, under tone_config_dict_lock.
inline ToneTableWalk tone_table_walk(const app::ToneTable& table) {
    return [&table](const std::function<bool(const app::ToneRecord&)>& visit) {
        table.with_records([&](const std::vector<app::ToneRecord>& records) {
            for (const auto& r : records) {
                if (!visit(r)) break;
            }
        });
    };
}

}  // namespace hk::detect
