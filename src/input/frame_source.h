#pragma once

// Where the detection loop's frames come from: the sound card, the network
// source, a WAV file or a generator. Faults become silence; only unexpected
// errors throw.

#include <cstdint>
#include <string>
#include <vector>

namespace hk::input {

using Frame = std::vector<int16_t>;

class FrameSource {
public:
    virtual ~FrameSource() = default;

    // One frame of about `chunk` samples of `channel` ("mono", "left" or
    // "right"), blocking until it is there.
    virtual Frame record(double seconds, const std::string& channel) = 0;

    // After a failed frame: reopen what delivers the frames. False when that is
    // impossible (the loop then shuts down). Sources without a stream succeed.
    virtual bool restart() { return true; }

    // True while frames come from a sound-card capture stream.
    virtual bool is_sound_card() const { return false; }
};

}  // namespace hk::input
