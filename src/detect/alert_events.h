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

// The outcome of one delivery of `page` on `channel`: "sent", "failed" or "pending".
inline app::Event delivery_event(app::Runtime& rt, const PagerGroup& page, std::string channel,
                                 std::string kind, std::string state, std::string reason = {}) {
    app::Event e = alert_event(rt, app::EventType::Delivery, page_key(page));
    e.channel = std::move(channel);
    e.detail = std::move(kind);
    e.state = std::move(state);
    e.reason = std::move(reason);
    e.delivery_id = app::next_delivery_id();
    return e;
}

// Publishes how a Zel pre-alert went: an id of "0" (or none) means it failed.
inline void publish_prealert(app::Runtime& rt, const PagerGroup& page, const std::string& id,
                             const std::string& error = {}) {
    const bool sent = error.empty() && !id.empty() && id != "0";
    rt.events.publish(
        delivery_event(rt, page, "zel_prealert", "pre-alert", sent ? "sent" : "failed",
                       sent ? "" : (error.empty() ? "no pre-alert id returned" : error)));
}

}  // namespace hk::detect
