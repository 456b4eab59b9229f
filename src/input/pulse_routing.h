#pragma once

// PULSE_SOURCE and PULSE_SINK choose the PulseAudio source and sink of the next
// stream opened on the ALSA "pulse" device. They are process-wide, so every
// change of them goes through here under one lock: the capture stream's open,
// the recorders' opens and the device switch never interleave their changes.

#include <mutex>
#include <optional>
#include <string>

#include "input/device_list.h"

namespace hk::input {

// The devices a stream is about to be opened on, by name, with the lists that
// say which PulseAudio object each "pulse - ..." name stands for.
struct PulseSelection {
    bool pulse_available = false;
    std::optional<std::string> input_name;
    const DeviceList* inputs = nullptr;
    std::optional<std::string> output_name;
    const DeviceList* outputs = nullptr;
};

// Held for the duration of one stream open: sets the variables for the
// selected PulseAudio devices and, when destroyed, gives each back exactly
// the value it had (or removes it when it had none).
class PulseRouting {
public:
    explicit PulseRouting(const PulseSelection& selection);
    ~PulseRouting();
    PulseRouting(const PulseRouting&) = delete;
    PulseRouting& operator=(const PulseRouting&) = delete;

    // The device switch's lasting change for one direction ("input" or
    // "output"): the entry's PulseAudio object, or no variable for a default
    // device. Only for "pulse..." names when PulseAudio is available.
    static void set_lasting(bool pulse_available, const std::string& device_type, const DeviceEntry& entry);

    // The lock itself, for callers that read the variables.
    static std::mutex& mutex();

private:
    struct Saved {
        const char* variable = nullptr;
        bool routed = false;
        std::optional<std::string> previous;
    };
    static Saved route(const char* variable, bool pulse_available, const std::optional<std::string>& name,
                       const DeviceList* devices, bool input);
    static void restore(const Saved& saved);

    std::unique_lock<std::mutex> lock_;
    Saved source_;
    Saved sink_;
};

}  // namespace hk::input
