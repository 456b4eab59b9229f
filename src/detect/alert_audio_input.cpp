/*
 * Opens the audio an alert records from. When UDP audio is enabled and the network source is
 * active, each recording gets its own subscription to it. Otherwise a sound-card recording stream
 * is opened, which can also flush and play back. Both wrappers release their resource in the
 * destructor and swallow any error raised there.
 */
#include "detect/alert_audio_input.h"

#include "app/log.h"

namespace hk::detect {

namespace {

// The recording's own subscription; given up when the recording ends.
class NetworkAlertAudio : public AlertAudioSource {
public:
    // Subscribes when constructed; the matching unsubscribe is in the destructor.
    explicit NetworkAlertAudio(std::shared_ptr<input::NetworkAudioSource> source)
        : source_(std::move(source)), subscription_(source_->subscribe()) {}
    ~NetworkAlertAudio() override {
        try {
            source_->unsubscribe(subscription_);
        } catch (...) {
        }
    }
    std::vector<int16_t> read(int chunk) override { return source_->read_from_subscription(*subscription_, chunk); }
    bool is_network() const override { return true; }

private:
    std::shared_ptr<input::NetworkAudioSource> source_;
    std::shared_ptr<input::Subscription> subscription_;
};

class StreamAlertAudio : public AlertAudioSource {
public:
    explicit StreamAlertAudio(input::RecordingStream stream) : stream_(std::move(stream)) {}
    ~StreamAlertAudio() override {
        try {
            stream_.stream->close();
        } catch (...) {
        }
    }
    std::vector<int16_t> read(int chunk) override { return stream_.stream->read(static_cast<unsigned long>(chunk)); }
    bool is_network() const override { return false; }
    // Stopping and restarting the stream drops what it had buffered.
    void flush() override {
        stream_.stream->stop();
        stream_.stream->start();
    }
    bool can_play() const override { return true; }
    void play(const std::vector<int16_t>& samples) override { stream_.stream->write(samples); }

private:
    input::RecordingStream stream_;
};

}  // namespace

// Returns the opener for AlertServices::open_audio; rt, audio and network are held by reference
// and must outlive it. Settings and the network source are read on every call, so a change applies
// from the next alert on.
std::function<std::unique_ptr<AlertAudioSource>(const std::string&, bool)> alert_audio_opener(
    app::Runtime& rt, input::AudioInput& audio, input::NetworkInput& network) {
    return [&rt, &audio, &network](const std::string& description, bool playback) -> std::unique_ptr<AlertAudioSource> {
        auto settings = rt.settings.get();
        auto source = network.source();
        if (settings->udp_audio_enabled && source && source->is_active()) {
            return std::make_unique<NetworkAlertAudio>(source);
        }
        input::RecordingStream stream = audio.open_recording_stream();
        std::string pulse;
        // The input name is added to the log line only when it starts with "pulse".
        if (stream.input_name && stream.input_name->starts_with("pulse")) pulse = " on " + *stream.input_name;
        LOG_INFO("Recording stream opened for {} at {} Hz{}", description, settings->audio_sample_rate, pulse);
        // The playback flag only adds a log line here; the stream wrapper can play either way.
        if (playback) {
            LOG_INFO("Playback during record enabled for {} (output: {})", description,
                     stream.output_name.value_or(std::to_string(stream.output_device)));
        }
        return std::make_unique<StreamAlertAudio>(std::move(stream));
    };
}

// Reports whether a network source exists and is active, checked afresh on every call.
std::function<bool()> network_source_activity(input::NetworkInput& network) {
    return [&network] {
        auto source = network.source();
        return source && source->is_active();
    };
}

}  // namespace hk::detect
