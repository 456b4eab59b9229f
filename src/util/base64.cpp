/*
 * Standard base64 encoding with "=" padding, lenient decoding through a 256-entry reverse table
 * built at compile time, and a UTF-8 checker. Decoding feeds 6-bit values into a four-state
 * machine that emits a byte whenever enough bits are collected.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace hk::util {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to 0xff, which decoding treats as skip; alphabet characters
// map to their index 0 to 63.
constexpr std::array<uint8_t, 256> make_table() {
    std::array<uint8_t, 256> table{};
    for (auto& v : table) v = 0xff;
    for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
    return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Only full 3-byte groups; writing i + 2 < size keeps short input from wrapping. With 5 bytes
    // one group runs, i becomes 3, and the two-byte tail follows.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One leftover byte gives two characters and "==", e.g. "M" gives "TQ==".
    if (i + 1 == bytes.size()) {
        uint32_t n = uint8_t(bytes[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    int quad_pos = 0;
    int pads = 0;
    uint32_t left = 0;
    for (char ch : text) {
        if (ch == '=') {
            // A "=" counts only after two data characters of a quad; once position plus pads
            // reaches 4, decoding ends with what it has. E.g. "TQ==": position 2, first pad makes
            // 3, second 4, result "M".
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        uint8_t v = kTable[static_cast<uint8_t>(ch)];
        if (v == 0xff) continue;
        pads = 0;
        switch (quad_pos) {
            case 0:
                left = v;
                quad_pos = 1;
                break;
            case 1:
                // Six saved bits plus the top two of v form a byte; the low four bits wait for the
                // next character.
                out += static_cast<char>((left << 2) | (v >> 4));
                left = v & 0x0f;
                quad_pos = 2;
                break;
            case 2:
                out += static_cast<char>((left << 4) | (v >> 2));
                left = v & 0x03;
                quad_pos = 3;
                break;
            default:
                out += static_cast<char>((left << 6) | v);
                left = 0;
                quad_pos = 0;
                break;
        }
    }
    // A quad cut short without padding, e.g. "TQ" alone, gives nothing.
    if (quad_pos != 0) return std::nullopt;
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t c = bytes[i];
        size_t len;
        uint32_t cp;
        // The lead byte sets the length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three, 11110xxx
        // four; any other lead is rejected.
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > bytes.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            uint8_t cc = bytes[i + k];
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Rejects overlong forms (C0 80 decodes to 0 with length 2), values past U+10FFFF and
        // surrogates.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace hk::util
