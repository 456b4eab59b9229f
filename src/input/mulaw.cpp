/*
 * Decodes μ-law bytes to 16-bit samples through a table built once by libsndfile. The table comes
 * from reading an in-memory raw 8 kHz mono μ-law file whose bytes are every octet value in order,
 * so entry i is the decoding of octet i.
 */
#include "input/mulaw.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace hk::input {

namespace {

// A read-only libsndfile virtual file over a byte range.
struct Memory {
    const uint8_t* data;
    sf_count_t size;
    sf_count_t pos = 0;
};

sf_count_t vio_length(void* user) { return static_cast<Memory*>(user)->size; }
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<Memory*>(user);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->size;
    // Seeks clamp into [0, size]; one past the end leaves pos at size, so the next read returns 0.
    m->pos = std::clamp<sf_count_t>(base + offset, 0, m->size);
    return m->pos;
}
sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<Memory*>(user);
    // Reads stop at the buffer's end: with size 256 and pos 250, a request for 10 copies 6.
    sf_count_t n = std::min(count, m->size - m->pos);
    std::memcpy(ptr, m->data + m->pos, static_cast<std::size_t>(n));
    m->pos += n;
    return n;
}
// The file is opened read-only, so writes report zero bytes.
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* user) { return static_cast<Memory*>(user)->pos; }

// Each μ-law octet maps to one sample; libsndfile decodes all 256 once and
// packets are then decoded by table, which keeps the receive thread cheap.
std::array<int16_t, 256> build_table() {
    std::array<uint8_t, 256> octets;
    for (int i = 0; i < 256; ++i) octets[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
    Memory mem{octets.data(), 256};
    SF_VIRTUAL_IO io{vio_length, vio_seek, vio_read, vio_write, vio_tell};
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | SF_FORMAT_ULAW;
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &mem);
    if (!file) throw std::runtime_error(std::string("libsndfile cannot read mu-law: ") + sf_strerror(nullptr));
    std::array<int16_t, 256> table{};
    sf_count_t got = sf_read_short(file, table.data(), 256);
    sf_close(file);
    // Fewer than 256 samples would leave zeroed entries, so it is an error.
    if (got != 256) throw std::runtime_error("libsndfile decoded a short mu-law table");
    return table;
}

const std::array<int16_t, 256>& table() {
    // Built on first use; if building throws, the next call tries again.
    static const std::array<int16_t, 256> t = build_table();
    return t;
}

}  // namespace

std::vector<int16_t> decode_mulaw(const uint8_t* data, std::size_t size) {
    const auto& t = table();
    std::vector<int16_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = t[data[i]];
    return out;
}

}  // namespace hk::input
