#pragma once

// The tone table: every tone set by description, in tone-set file order. One
// lock guards the table and each record's Active flag; readers get copies and
// never keep a reference past the lock.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tone_record.h"

namespace hk::app {

class ToneTable {
public:
    // Copies of every record, in table order.
    std::vector<ToneRecord> snapshot() const;
    std::optional<ToneRecord> get(std::string_view description) const;
    bool contains(std::string_view description) const;
    std::size_t size() const;

    // False when the description is not in the table.
    bool set_active(std::string_view description, bool active);

    // Adds a record at the end, or replaces the record of the same description
    // in place.
    void put(ToneRecord record);

    // Replaces the whole content. A record whose description is in the table
    // now takes over that entry's Active state, so a tone set detected just
    // before a reload stays inactive until its reactivation; new descriptions
    // keep the Active they bring. Returns the number of records.
    std::size_t replace_keeping_active(std::vector<ToneRecord> records);

    // Runs f(const std::vector<ToneRecord>&) under the lock. f must copy what
    // it keeps and must not call back into the table.
    template <typename F>
    decltype(auto) with_records(F&& f) const {
        std::scoped_lock lock(tone_config_dict_lock_);
        return std::forward<F>(f)(static_cast<const std::vector<ToneRecord>&>(tone_config_dict_));
    }

    // As with_records, with leave to change records (Active, for instance).
    template <typename F>
    decltype(auto) with_records_mut(F&& f) {
        std::scoped_lock lock(tone_config_dict_lock_);
        return std::forward<F>(f)(tone_config_dict_);
    }

private:
    mutable std::mutex tone_config_dict_lock_;
    std::vector<ToneRecord> tone_config_dict_;  // ToneConfigDict; descriptions unique
};

}  // namespace hk::app
