#pragma once

// The detection loop's frame source: the sound-card capture stream, or the
// loop's own subscription (the main subscription) to the network source.

#include <memory>
#include <string>

#include "app/runtime.h"
#include "input/audio_input.h"
#include "input/frame_source.h"
#include "input/network_input.h"

namespace hk::input {

class CaptureFrameSource : public FrameSource {
public:
    CaptureFrameSource(app::Runtime& rt, AudioInput& audio, NetworkInput& network);

    // `seconds` is accepted and ignored: every frame is `chunk` samples.
    Frame record(double seconds, const std::string& channel) override;
    // Sound card: closes the capture stream and opens it again; throws the
    // open's failure. Network input: nothing to reopen.
    bool restart() override;
    bool is_sound_card() const override;

    // Shutdown: removes the main subscription from its source.
    void unsubscribe_main();
    bool has_main_subscription() const { return subscription_ != nullptr; }

private:
    Frame record_network(int chunk, const std::string& channel);

    app::Runtime& rt_;
    AudioInput& audio_;
    NetworkInput& network_;
    // Detection-loop thread only: the subscription and the source it was made on.
    std::shared_ptr<NetworkAudioSource> subscribed_source_;
    std::shared_ptr<Subscription> subscription_;
};

}  // namespace hk::input
