/*
 * Turns a tone report that is marked unknown into a pager group at the Zel service and a matching
 * entry in the local tone table. The worker wraps creation so that any exception ends in a log
 * line. Creation checks two settings and the API key, classifies the frequencies as AB or long
 * tone, names the group by its rounded frequencies and claims that name in the in-flight set. It
 * then looks up the subscriber id and sends savePagerGroup; when an _id comes back, it installs a
 * bridge record that carries this id and the unrounded frequencies.
 */
#include "deliver/zel_pager_groups.h"

#include "app/log.h"
#include "app/runtime.h"
#include "deliver/zel_client.h"
#include "deliver/zel_graphql.h"
#include "util/text.h"

namespace hk::deliver {

namespace {

// Returns null for a non-object or a missing key, so chained lookups on an answer of any shape
// stop at the first gap instead of throwing.
const ZelJson* member(const ZelJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Puts single quotes around text for the log; quotes inside the text are not escaped.
std::string repr_text(const std::string& text) {
    return "'" + text + "'";
}

// Removes a name from the in-flight set when the creation ends, however it ends.
class InFlight {
  public:
    // The result of the insert decides ownership: only the first claimant of a name becomes owner,
    // and a later claimant of the same name gets false.
    InFlight(std::mutex& mutex, std::set<std::string>& names, std::string name)
        : mutex_(mutex), names_(names), name_(std::move(name)) {
        std::scoped_lock lock(mutex_);
        owner_ = names_.insert(name_).second;
    }
    // Only the owner erases, so a second claimant that leaves early cannot release a name that the
    // first is still creating.
    ~InFlight() {
        if (!owner_) return;
        std::scoped_lock lock(mutex_);
        names_.erase(name_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    bool owner() const { return owner_; }

  private:
    std::mutex& mutex_;
    std::set<std::string>& names_;
    std::string name_;
    bool owner_ = false;
};

}  // namespace

void ZelPagerGroups::zel_unknown_tone_worker(const app::ToneRecord& record) {
    try {
        zel_try_create_pager_group_from_unknown_tone(record);
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Zel unknown-tone pager group creation failed", e);
    }
}

void ZelPagerGroups::zel_try_create_pager_group_from_unknown_tone(const app::ToneRecord& record) {
    auto settings = runtime_.settings.get();
    if (settings->create_zel_pager_group_on_unknown_tone == 0) return;
    if (settings->unknown_tone_detection_enabled == 0) return;
    const std::string key = util::trim(settings->zel_api_key);
    if (key.empty()) {
        LOG_WARNING(
            "create_zel_pager_group_on_unknown_tone enabled but zel_api_key is empty; skipping");
        return;
    }
    if (!record.unknown_tone) return;

    const double a = record.Atone, b = record.Btone, l = record.longTone;
    // Exactly one kind must fit. A=800, B=1200, L=0 is two-tone and A=0, B=0, L=600 is long, but
    // A=800, B=0, L=0, or all three positive, fits neither and is logged and dropped.
    const bool two_tone = a > 0 && b > 0 && l <= 0;
    const bool long_tone = l > 0 && a <= 0 && b <= 0;
    if (!two_tone && !long_tone) {
        LOG_WARNING(
            "Zel unknown pager group: could not classify as AB or long (Atone={} Btone={} "
            "longTone={})",
            util::format_decimal(a), util::format_decimal(b), util::format_decimal(l));
        return;
    }
    UnknownPagerGroup group;
    group.two_tone = two_tone;
    if (two_tone) {
        // The rounded values go into the group name and the mutation; the bridge record later
        // receives the unrounded a, b and l.
        group.atone = util::round_half_even(a);
        group.btone = util::round_half_even(b);
        group.name = fmt::format("{} - {} ab tone Autodetected", group.atone, group.btone);
    } else {
        group.longtone = util::round_half_even(l);
        group.name = fmt::format("{} - long tone Autodetected", group.longtone);
    }

    // The claim comes before the subscriber lookup and the request, so a repeat report of the same
    // tone while the first creation waits returns here. The destructor releases the name on every
    // later return and on an exception.
    InFlight in_flight(in_flight_mutex_, in_flight_, group.name);
    if (!in_flight.owner()) {
        LOG_INFO("Zel savePagerGroup (unknown tone): creation of {} already under way",
                 repr_text(group.name));
        return;
    }

    auto subscriber = client_.zel_get_subscriber_id(key);
    // A missing subscriber id ends creation here without a log line of its own.
    if (!subscriber) return;
    group.subscriber_id = *subscriber;
    group.create_date = zel_iso_create_date_utc(runtime_.clock.now());

    LOG_INFO("Zel savePagerGroup (unknown tone): name={}", repr_text(group.name));
    auto answer = client_.run_query(zel_build_save_pager_group_mutation_unknown(group), key);
    if (!answer) {
        LOG_ERROR("Zel savePagerGroup: no response for unknown tone");
        return;
    }
    // An errors member that is null or empty counts as no error; any other value is logged and
    // ends creation.
    if (const ZelJson* errors = member(*answer, "errors");
        errors && !errors->is_null() && !errors->empty()) {
        LOG_ERROR("Zel savePagerGroup errors: {}", zel_answer_text(*errors));
        return;
    }
    const ZelJson* data = member(*answer, "data");
    const ZelJson* saved = data ? member(*data, "savePagerGroup") : nullptr;
    const ZelJson* id = saved ? member(*saved, "_id") : nullptr;
    std::string id_text;
    // _id may be a string or a number, and a number is kept as its JSON text. Any other type, or
    // an empty string, leaves id_text empty and is logged as an unexpected answer.
    if (id && id->is_string()) id_text = id->get<std::string>();
    if (id && id->is_number()) id_text = id->dump();
    if (id_text.empty()) {
        LOG_ERROR("Zel savePagerGroup: unexpected response {}", zel_answer_text(answer));
        return;
    }
    const ZelJson* name = member(*saved, "name");
    // Used only in the log: None when the name is missing or null, quoted when it is a string,
    // JSON text otherwise.
    std::string name_text = !name || name->is_null() ? "None"
                            : name->is_string()      ? repr_text(name->get<std::string>())
                                                     : name->dump();
    LOG_INFO("Zel savePagerGroup succeeded for unknown tone: _id={} name={}", id_text, name_text);

    // The bridge gets the original unrounded frequencies and zero for the fields of the other
    // kind, matching the classification above.
    if (two_tone) {
        zel_inject_synthetic_bridge_tone(group.name, id_text, a, b, 0.0);
    } else {
        zel_inject_synthetic_bridge_tone(group.name, id_text, 0.0, 0.0, l);
    }
}

// The bridge record is active with tolerance 0.02 and is flagged zel_synthetic_bridge; it carries
// the Zel _id as zelToneId.
void ZelPagerGroups::zel_inject_synthetic_bridge_tone(const std::string& name,
                                                      const std::string& id, double atone,
                                                      double btone, double longtone) {
    app::ToneRecord bridge;
    bridge.description = name;
    bridge.Active = true;
    bridge.toneTolerance = 0.02;
    bridge.Atone = atone;
    bridge.Btone = btone;
    bridge.longTone = longtone;
    bridge.zelToneId = id;
    bridge.zel_synthetic_bridge = true;
    runtime_.tone_table.put(std::move(bridge));
    LOG_INFO("Zel synthetic ToneConfigDict bridge installed for {} (_id={})", repr_text(name), id);
}

}  // namespace hk::deliver
