/*
 * Splits a polling body into packet views and reads a Socket.IO packet's type and namespace; the
 * views point into the caller's text, which must outlive them.
 */
#include "web/socketio_packet.h"

namespace hk::web {

std::vector<std::string_view> split_polling_payload(std::string_view body) {
    constexpr char kRecordSeparator = '\x1e';
    std::vector<std::string_view> packets;
    size_t start = 0;
    // The <= yields one empty packet for an empty body, and an empty last packet after a trailing
    // separator.
    while (start <= body.size()) {
        size_t end = body.find(kRecordSeparator, start);
        if (end == std::string_view::npos) end = body.size();
        packets.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return packets;
}

std::optional<SocketIoPacket> parse_socketio_packet(std::string_view packet) {
    if (packet.empty()) return std::nullopt;
    SocketIoPacket p;
    p.type = packet[0];
    p.rest = packet.substr(1);
    // Example: /admin,[1] gives namespace /admin and rest [1]; without a comma, all of it is the
    // namespace.
    if (!p.rest.empty() && p.rest[0] == '/') {
        size_t comma = p.rest.find(',');
        p.nsp = std::string(p.rest.substr(0, comma));
        p.rest = comma == std::string_view::npos ? std::string_view{} : p.rest.substr(comma + 1);
    }
    return p;
}

}  // namespace hk::web
