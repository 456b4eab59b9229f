// libFuzzer target for the Range header of file requests: a partial answer
// always lies inside the file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "web/file_sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    std::uint64_t file_size;
    std::memcpy(&file_size, data, sizeof file_size);
    file_size %= (1ULL << 40);
    std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
    auto range = hk::web::parse_byte_range(header, file_size);
    if (range.kind == hk::web::ByteRange::Kind::Partial &&
        (range.first > range.last || range.last >= file_size)) {
        __builtin_trap();
    }
    return 0;
}
