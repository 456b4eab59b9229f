#pragma once

// RTP packets (RFC 3550) as a radio gateway sends them. Only the fixed header,
// the CSRC list, the header extension and the padding are understood; what
// comes after is the payload.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace hk::input {

inline constexpr std::size_t kRtpFixedHeaderSize = 12;

struct RtpPacket {
    int version = 0;
    bool padding = false;
    bool extension = false;
    int csrc_count = 0;
    bool marker = false;
    int payload_type = 0;
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    const uint8_t* payload = nullptr;  // points into the parsed datagram
    std::size_t payload_size = 0;
};

class RtpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws RtpError for anything that is not a well-formed version 2 packet.
RtpPacket parse_rtp_packet(const uint8_t* data, std::size_t size);

}  // namespace hk::input
