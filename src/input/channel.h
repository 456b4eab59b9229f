#pragma once

// Channel selection of a frame: "left" keeps the samples at even positions of
// interleaved stereo, "right" those at odd positions, anything else keeps all.

#include <cstdint>
#include <string_view>
#include <vector>

namespace hk::input {

std::vector<int16_t> select_channel(std::vector<int16_t> samples, std::string_view channel);

// Channels a stream is opened with for the `audio_channel` setting.
inline int channel_count(std::string_view audio_channel) {
    return audio_channel == "left" || audio_channel == "right" ? 2 : 1;
}

}  // namespace hk::input
