#pragma once

// The alert events that pages and alerts publish (see app/events.h).

#include "app/runtime.h"
#include "detect/alert.h"

namespace hk::detect {

inline app::PageKey page_key(const PagerGroup& group) {
    return {group.description, group.alert_time};
}

// An event about `page` of the alert whose first page is `alert`, at the time now.
inline app::Event alert_event(app::Runtime& rt, app::EventType type, app::PageKey page,
                              app::PageKey alert = {}) {
    app::Event e;
    e.type = type;
    e.time = rt.clock.now();
    e.page = std::move(page);
    e.alert = std::move(alert);
    return e;
}

}  // namespace hk::detect
