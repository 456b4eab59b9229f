#pragma once

// Socket.IO events to every connected web client. Declared here so that any
// part can emit; the web server implements it. emit() never blocks on clients.

#include <string>
#include <string_view>

namespace hk::app {

class Emitter {
public:
    virtual ~Emitter() = default;
    // `json_data` is the event's argument as JSON text.
    virtual void emit(std::string_view event, std::string json_data) = 0;
};

class NullEmitter : public Emitter {
public:
    void emit(std::string_view, std::string) override {}
};

}  // namespace hk::app
