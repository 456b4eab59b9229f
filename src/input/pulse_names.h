#pragma once

// Names of PulseAudio sources and sinks, from the PulseAudio client library
// loaded at run time: a machine without it runs, only without the names.

#include <memory>
#include <string>
#include <vector>

namespace hk::input {

struct PulseDevice {
    std::string description;
    std::string name;

    bool operator==(const PulseDevice&) const = default;
};

class PulseNames {
public:
    virtual ~PulseNames() = default;
    // Appends every source (sink) in server order, connecting as a client of
    // the given name. Throws on failure; `out` keeps what was collected.
    virtual void list_sources(const std::string& client_name, std::vector<PulseDevice>& out) = 0;
    virtual void list_sinks(const std::string& client_name, std::vector<PulseDevice>& out) = 0;
};

// Null when the client library cannot be loaded.
std::unique_ptr<PulseNames> make_libpulse_names();

}  // namespace hk::input
