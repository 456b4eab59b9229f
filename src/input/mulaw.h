#pragma once

// G.711 μ-law to signed 16-bit samples at full scale (largest magnitude
// 32124), decoded by libsndfile's raw μ-law reader.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hk::input {

// Throws std::runtime_error when libsndfile cannot decode.
std::vector<int16_t> decode_mulaw(const uint8_t* data, std::size_t size);

}  // namespace hk::input
