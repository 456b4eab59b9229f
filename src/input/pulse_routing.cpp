/*
 * Sets PULSE_SOURCE and PULSE_SINK for the duration of a stream open and puts them back
 * afterwards, or changes them lastingly for a device switch. A PulseRouting takes the shared mutex
 * in its constructor and keeps it until destruction. route() records each variable's previous
 * value before changing it, and restore() writes that value back. set_lasting() takes the same
 * lock only for its own change and records nothing.
 */
#include "input/pulse_routing.h"

#include <cstdlib>

#include "app/log.h"

namespace hk::input {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

const std::optional<std::string>& object_of(const DeviceEntry& e, bool input) {
    return input ? e.pulse_source_name : e.pulse_sink_name;
}

void set_variable(const char* variable, const std::string& value) {
    ::setenv(variable, value.c_str(), 1);
    LOG_DEBUG("Set {} to: {}", variable, value);
}

void clear_variable(const char* variable) {
    // unsetenv runs only for a variable that is set. The debug line is logged in either case.
    if (std::getenv(variable)) ::unsetenv(variable);
    LOG_DEBUG("Cleared {} for default device", variable);
}

}  // namespace

std::mutex& PulseRouting::mutex() {
    // Being a function-local static, the mutex is built on first use, whatever the static
    // initialisation order.
    static std::mutex m;
    return m;
}

// lock_ is declared before source_ and sink_, so the lock is held before either route() runs. It
// is released only after the destructor body has restored both.
PulseRouting::PulseRouting(const PulseSelection& s) : lock_(mutex()) {
    source_ = route("PULSE_SOURCE", s.pulse_available, s.input_name, s.inputs, true);
    sink_ = route("PULSE_SINK", s.pulse_available, s.output_name, s.outputs, false);
}

PulseRouting::~PulseRouting() {
    restore(source_);
    restore(sink_);
}

PulseRouting::Saved PulseRouting::route(const char* variable, bool pulse_available,
                                        const std::optional<std::string>& name, const DeviceList* devices,
                                        bool input) {
    Saved saved;
    saved.variable = variable;
    // An unrouted Saved has routed false, so restore() leaves that variable untouched.
    if (!pulse_available || !name || !name->starts_with("pulse")) return saved;
    saved.routed = true;
    saved.previous = env(variable);
    const DeviceEntry* entry = nullptr;
    if (devices) {
        for (const auto& d : *devices) {
            const auto& object = object_of(d, input);
            // The first entry with the exact name and a non-empty object wins. A matching entry
            // without an object clears the variable, and the stream then gets the server's
            // default.
            if (d.name == *name && object && !object->empty()) {
                entry = &d;
                break;
            }
        }
    }
    if (entry) {
        set_variable(variable, *object_of(*entry, input));
    } else {
        clear_variable(variable);
    }
    return saved;
}

void PulseRouting::restore(const Saved& saved) {
    if (!saved.routed) return;
    if (saved.previous) {
        ::setenv(saved.variable, saved.previous->c_str(), 1);
    } else {
        ::unsetenv(saved.variable);
    }
}

void PulseRouting::set_lasting(bool pulse_available, const std::string& device_type, const DeviceEntry& entry) {
    if (!pulse_available || !entry.name.starts_with("pulse")) return;
    bool input = device_type == "input";
    const char* variable = input ? "PULSE_SOURCE" : "PULSE_SINK";
    std::scoped_lock lock(mutex());
    const auto& object = object_of(entry, input);
    // A "pulse" name with no object clears the variable only if the name contains "default".
    // Otherwise the variable keeps its value.
    if (object && !object->empty()) {
        set_variable(variable, *object);
    } else if (entry.name.find("default") != std::string::npos) {
        clear_variable(variable);
    }
}

}  // namespace hk::input
