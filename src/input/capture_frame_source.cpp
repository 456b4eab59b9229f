#include "input/capture_frame_source.h"

#include "app/log.h"
#include "input/channel.h"

namespace hk::input {

CaptureFrameSource::CaptureFrameSource(app::Runtime& rt, AudioInput& audio, NetworkInput& network)
    : rt_(rt), audio_(audio), network_(network) {}

bool CaptureFrameSource::is_sound_card() const { return rt_.settings.get()->udp_audio_enabled == 0; }

Frame CaptureFrameSource::record(double, const std::string& channel) {
    const int chunk = rt_.chunk.load();
    if (audio_.device_refresh_in_progress) return Frame(static_cast<std::size_t>(chunk), 0);
    if (rt_.settings.get()->udp_audio_enabled) return record_network(chunk, channel);
    return audio_.record_sound_card(chunk, channel);
}

Frame CaptureFrameSource::record_network(int chunk, const std::string& channel) {
    auto source = network_.source();
    if (!source) return Frame(static_cast<std::size_t>(chunk), 0);
    try {
        // Subscribed before the first datagram: the block that makes the
        // source active is the start of a page and must reach the loop.
        if (!subscription_ || subscribed_source_ != source) {
            if (subscription_ && subscribed_source_) subscribed_source_->unsubscribe(subscription_);
            subscription_ = source->subscribe();
            subscribed_source_ = source;
            LOG_INFO("Main thread subscribed to UDP audio stream");
        }
        // Nothing heard for a while (or no stream at all): silence, after
        // waiting up to a frame's time for the stream to begin, so that the
        // loop runs at a stream's pace and still reads the first block the
        // moment it arrives.
        if (!source->is_active() &&
            !source->wait_for_audio(
                *subscription_,
                static_cast<double>(chunk) / static_cast<double>(source->sample_rate()))) {
            return Frame(static_cast<std::size_t>(chunk), 0);
        }
        return select_channel(source->read_from_subscription(*subscription_, chunk), channel);
    } catch (const std::exception& e) {
        LOG_WARNING("UDP audio source error: {} - returning silence", e.what());
        return Frame(static_cast<std::size_t>(chunk), 0);
    }
}

bool CaptureFrameSource::restart() {
    if (!is_sound_card()) return true;
    audio_.close_capture_stream();
    audio_.start_audio_stream_safe();
    return true;
}

void CaptureFrameSource::unsubscribe_main() {
    if (!subscription_) return;
    if (subscribed_source_) subscribed_source_->unsubscribe(subscription_);
    subscription_.reset();
    subscribed_source_.reset();
    LOG_INFO("Main thread unsubscribed from UDP audio stream");
}

}  // namespace hk::input
