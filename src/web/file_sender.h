#pragma once

// Byte ranges and conditional requests for files the web server sends, so
// that a browser can seek in a recording.

#include <cstdint>
#include <optional>
#include <string_view>

namespace hk::web {

struct ByteRange {
    enum class Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;  // inclusive, for Partial
    std::uint64_t last = 0;   // inclusive, for Partial
};

// Reads a Range header against a file of `size` bytes. One range of the forms
// "bytes=a-b", "bytes=a-" and "bytes=-n" gives Partial (end clamped to the
// file); a range that starts past the end, or a suffix of 0 bytes, gives
// Unsatisfiable; a header that is malformed or asks for several ranges is
// ignored (Whole).
ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace hk::web
