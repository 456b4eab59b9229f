#pragma once

// Engine.IO v4 polling payloads and Socket.IO v5 packets as clients send them,
// parsed without any session state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hk::web {

// The packets of a polling POST body, separated by the record separator 0x1e.
std::vector<std::string_view> split_polling_payload(std::string_view body);

struct SocketIoPacket {
    char type = 0;          // '0' connect, '1' disconnect, '2' event, ...
    std::string nsp = "/";  // namespace
    std::string_view rest;  // what follows the namespace (and its comma)
};

// The Socket.IO packet inside an Engine.IO message (the text after its '4');
// nothing for an empty one.
std::optional<SocketIoPacket> parse_socketio_packet(std::string_view packet);

}  // namespace hk::web
