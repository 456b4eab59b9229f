/*
 * Parses an RTP datagram into its header fields and a payload view that points into the caller's
 * buffer, so that buffer must outlive the result. After the fixed header, an offset walks past the
 * CSRC list and any header extension, each checked against the size, and trailing padding is
 * trimmed from the end.
 */
#include "input/rtp_packet.h"

#include <fmt/format.h>

namespace hk::input {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

RtpPacket parse_rtp_packet(const uint8_t* data, std::size_t size) {
    if (size < kRtpFixedHeaderSize) {
        throw RtpError(fmt::format("RTP packet too short: {} bytes", size));
    }
    RtpPacket p;
    p.version = data[0] >> 6;
    if (p.version != 2) throw RtpError(fmt::format("unsupported RTP version {}", p.version));
    p.padding = (data[0] & 0x20) != 0;
    p.extension = (data[0] & 0x10) != 0;
    p.csrc_count = data[0] & 0x0f;
    p.marker = (data[1] & 0x80) != 0;
    p.payload_type = data[1] & 0x7f;
    p.sequence_number = be16(data + 2);
    p.timestamp = be32(data + 4);
    p.ssrc = be32(data + 8);

    // Example: csrc_count 2 puts the offset at 12 + 8 = 20, and the 4-bit count caps it at 72.
    std::size_t offset = kRtpFixedHeaderSize + 4 * static_cast<std::size_t>(p.csrc_count);
    if (offset > size) throw RtpError("RTP CSRC list runs past the packet");
    if (p.extension) {
        if (offset + 4 > size) throw RtpError("RTP header extension runs past the packet");
        // The extension's second 16-bit word counts 32-bit words after its own 4 bytes, so 3 skips
        // 16 bytes.
        std::size_t words = be16(data + offset + 2);
        offset += 4 + 4 * words;
        if (offset > size) throw RtpError("RTP header extension runs past the packet");
    }
    std::size_t end = size;
    if (p.padding) {
        // The last octet counts the padding octets, itself included.
        std::size_t pad = data[size - 1];
        // Bounding pad by size - offset keeps end at or after offset, so payload_size cannot wrap.
        if (pad == 0 || pad > size - offset) throw RtpError(fmt::format("bad RTP padding count {}", pad));
        end -= pad;
    }
    p.payload = data + offset;
    p.payload_size = end - offset;
    return p;
}

}  // namespace hk::input
