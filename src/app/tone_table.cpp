/*
 * Keeps the tone records in a vector guarded by one mutex, looked up by description. Every method
 * takes the lock for its whole body, so the lookups, the in-place updates and the full replacement
 * never interleave. Each read returns a copy.
 */
#include "app/tone_table.h"

#include <algorithm>
#include <unordered_map>

namespace hk::app {

namespace {

// Linear scan by exact description match; returns the first hit or end(). Used only while the
// caller holds the lock.
template <typename Records>
auto find(Records& records, std::string_view description) {
    return std::find_if(records.begin(), records.end(),
                        [&](const ToneRecord& r) { return r.description == description; });
}

}  // namespace

std::vector<ToneRecord> ToneTable::snapshot() const {
    std::scoped_lock lock(tone_config_dict_lock_);
    return tone_config_dict_;
}

std::optional<ToneRecord> ToneTable::get(std::string_view description) const {
    std::scoped_lock lock(tone_config_dict_lock_);
    auto it = find(tone_config_dict_, description);
    if (it == tone_config_dict_.end()) return std::nullopt;
    return *it;
}

bool ToneTable::contains(std::string_view description) const {
    std::scoped_lock lock(tone_config_dict_lock_);
    return find(tone_config_dict_, description) != tone_config_dict_.end();
}

std::size_t ToneTable::size() const {
    std::scoped_lock lock(tone_config_dict_lock_);
    return tone_config_dict_.size();
}

bool ToneTable::set_active(std::string_view description, bool active) {
    std::scoped_lock lock(tone_config_dict_lock_);
    auto it = find(tone_config_dict_, description);
    if (it == tone_config_dict_.end()) return false;
    it->Active = active;
    return true;
}

void ToneTable::put(ToneRecord record) {
    std::scoped_lock lock(tone_config_dict_lock_);
    auto it = find(tone_config_dict_, record.description);
    if (it == tone_config_dict_.end()) {
        tone_config_dict_.push_back(std::move(record));
    } else {
        *it = std::move(record);
    }
}

// The map is built before the new records move in. Its string_view keys point into the old
// records, so it must be consulted before the assignment below destroys them.
std::size_t ToneTable::replace_keeping_active(std::vector<ToneRecord> records) {
    std::scoped_lock lock(tone_config_dict_lock_);
    std::unordered_map<std::string_view, bool> active;
    // emplace keeps the first entry, so if old descriptions repeated, the earliest record's Active
    // is the one carried over.
    for (const auto& r : tone_config_dict_) active.emplace(r.description, r.Active);
    for (auto& r : records) {
        auto it = active.find(r.description);
        if (it != active.end()) r.Active = it->second;
    }
    tone_config_dict_ = std::move(records);
    return tone_config_dict_.size();
}

}  // namespace hk::app
