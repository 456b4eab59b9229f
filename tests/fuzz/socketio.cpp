// libFuzzer target for what Socket.IO clients send: a polling body is split
// into Engine.IO packets and each message into its Socket.IO packet.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/socketio_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    size_t total = 0;
    for (std::string_view packet : hk::web::split_polling_payload(body)) {
        total += packet.size();
        if (packet.data() < body.data() ||
            packet.data() + packet.size() > body.data() + body.size()) {
            __builtin_trap();
        }
        if (!packet.empty() && packet[0] == '4') {
            auto p = hk::web::parse_socketio_packet(packet.substr(1));
            if (p && p->rest.size() > packet.size()) __builtin_trap();
        }
    }
    if (total > size) __builtin_trap();
    return 0;
}
