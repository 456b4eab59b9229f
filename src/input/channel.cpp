/*
 * Picks one channel of interleaved stereo by striding by two from offset 0 or 1.
 */
#include "input/channel.h"

namespace hk::input {

std::vector<int16_t> select_channel(std::vector<int16_t> samples, std::string_view channel) {
    std::size_t first;
    if (channel == "left") {
        first = 0;
    } else if (channel == "right") {
        first = 1;
    } else {
        return samples;
    }
    std::vector<int16_t> out;
    out.reserve(samples.size() / 2 + 1);
    // Seven samples give four for left and three for right.
    for (std::size_t i = first; i < samples.size(); i += 2) out.push_back(samples[i]);
    return out;
}

}  // namespace hk::input
