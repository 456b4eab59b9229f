// The sound library for the program: PortAudio (on Linux its ALSA host API,
// which also reaches PulseAudio through the ALSA "pulse" device).

#include <portaudio.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "input/audio_backend.h"

namespace hk::input {

namespace {

// PortAudio's initialise, terminate, open and close are not thread-safe; the
// streams of the detection loop, the alert recorders and the device test are
// opened from different threads.
std::mutex& library_mutex() {
    // A function-local static is built once, thread-safely, on first use, so contexts created on
    // different threads share one mutex.
    static std::mutex m;
    return m;
}

[[noreturn]] void raise(PaError err) {
    std::string text = Pa_GetErrorText(err);
    // The host API's own message is appended only for a host error, and only when that message is
    // non-empty.
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && *host->errorText) text += fmt::format(" ({})", host->errorText);
    }
    throw AudioError(err, text);
}

// PortAudio returns negative PaError codes for failures and non-negative results otherwise, so
// counts and indices pass through the same check.
void check(PaError err) {
    if (err < 0) raise(err);
}

DeviceInfo convert(const PaDeviceInfo* info) {
    if (!info) raise(paInvalidDevice);
    return DeviceInfo{info->name ? info->name : "", info->maxInputChannels,
                      info->maxOutputChannels, info->defaultSampleRate};
}

const PaDeviceInfo* device(int index) {
    // The range check comes first, so an out-of-range index raises paInvalidDevice rather than
    // reaching Pa_GetDeviceInfo.
    if (index < 0 || index >= Pa_GetDeviceCount()) raise(paInvalidDevice);
    return Pa_GetDeviceInfo(index);
}

// Stream parameters for one direction. The host buffer holds several frames:
// the blocking reader may take a slow pass without an overflow, and a
// recorder that writes one frame per read keeps its output from running dry.
PaStreamParameters direction(int index, int channels, bool input, double rate, unsigned long frames) {
    const PaDeviceInfo* info = device(index);
    PaStreamParameters p{};
    p.device = index;
    p.channelCount = channels;
    p.sampleFormat = paInt16;
    // Leaves room for four frames of buffer. Example: 1024 frames at 48000 Hz give 4 × 1024 /
    // 48000 ≈ 0.085 s, which is used when it exceeds the device's default high latency.
    double room = rate > 0 ? 4.0 * static_cast<double>(frames) / rate : 0.0;
    p.suggestedLatency = std::max(input ? info->defaultHighInputLatency : info->defaultHighOutputLatency, room);
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

// Holds its context so that Pa_Terminate, in the context's destructor, runs only after this stream
// is closed. The destructor body closes the stream before the context_ member is released.
class PortAudioStream : public AudioStream {
public:
    PortAudioStream(std::shared_ptr<AudioContext> context, PaStream* stream, int channels)
        : context_(std::move(context)), stream_(stream), channels_(channels) {}
    ~PortAudioStream() override { close(); }

    std::vector<int16_t> read(unsigned long frames) override {
        // Samples are interleaved paInt16, frames × channels of them.
        std::vector<int16_t> samples(frames * static_cast<unsigned long>(channels_));
        if (!stream_) raise(paBadStreamPtr);
        check(Pa_ReadStream(stream_, samples.data(), frames));
        return samples;
    }

    void write(const std::vector<int16_t>& samples) override {
        if (!stream_) raise(paBadStreamPtr);
        // The samples are interleaved, so the frame count is the sample count divided by the
        // channel count.
        unsigned long frames = samples.size() / static_cast<unsigned long>(channels_);
        PaError err = Pa_WriteStream(stream_, samples.data(), frames);
        // A late write leaves a gap in what is heard; the recording goes on.
        if (err != paOutputUnderflowed) check(err);
    }

    void start() override {
        if (stream_) check(Pa_StartStream(stream_));
    }
    void stop() override {
        if (stream_) check(Pa_StopStream(stream_));
    }
    bool is_active() override { return stream_ && Pa_IsStreamActive(stream_) == 1; }

    // Repeated calls are harmless: stream_ is nulled under the library mutex, so the destructor's
    // call after an explicit close does nothing.
    void close() override {
        if (!stream_) return;
        std::scoped_lock lock(library_mutex());
        Pa_CloseStream(stream_);
        stream_ = nullptr;
    }
    int channels() const override { return channels_; }

private:
    std::shared_ptr<AudioContext> context_;  // outlives the stream
    PaStream* stream_;
    int channels_;
};

class PortAudioContext : public AudioContext, public std::enable_shared_from_this<PortAudioContext> {
public:
    PortAudioContext() {
        std::scoped_lock lock(library_mutex());
        // Each context initialises PortAudio once, matched by the Pa_Terminate in its destructor.
        // A failure throws before the object exists, so no terminate runs for it.
        check(Pa_Initialize());
    }
    ~PortAudioContext() override {
        std::scoped_lock lock(library_mutex());
        Pa_Terminate();
    }

    int host_api_count() override {
        PaHostApiIndex n = Pa_GetHostApiCount();
        check(n);
        return n;
    }
    HostApiInfo host_api_info(int api) override {
        const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
        if (!info) raise(paInvalidHostApi);
        return HostApiInfo{info->name ? info->name : "", info->deviceCount};
    }
    DeviceInfo host_api_device_info(int api, int position) override {
        // A bad host API or position comes back as a negative code, which check raises.
        PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, position);
        check(index);
        return convert(Pa_GetDeviceInfo(index));
    }
    int device_count() override {
        PaDeviceIndex n = Pa_GetDeviceCount();
        check(n);
        return n;
    }
    DeviceInfo device_info(int index) override { return convert(device(index)); }
    std::optional<int> default_device(bool input) override {
        PaDeviceIndex d = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        // paNoDevice, meaning no default for that direction, maps to none.
        return d == paNoDevice ? std::nullopt : std::optional<int>(d);
    }

    std::unique_ptr<AudioStream> open_stream(const StreamParams& params) override {
        std::optional<PaStreamParameters> in, out;
        // A missing device leaves its direction null, which makes the stream input-only or
        // output-only.
        if (params.input_device) {
            in = direction(*params.input_device, params.channels, true, params.sample_rate, params.frames_per_buffer);
        }
        if (params.output_device) {
            out = direction(*params.output_device, params.channels, false, params.sample_rate, params.frames_per_buffer);
        }
        PaStream* stream = nullptr;
        {
            std::scoped_lock lock(library_mutex());
            // No callback is given, so the stream runs in blocking mode and read and write block
            // on it.
            check(Pa_OpenStream(&stream, in ? &*in : nullptr, out ? &*out : nullptr,
                                params.sample_rate, params.frames_per_buffer, paNoFlag, nullptr,
                                nullptr));
        }
        // shared_from_this requires the context to be owned by a shared_ptr, as create_context
        // makes it.
        auto result = std::make_unique<PortAudioStream>(shared_from_this(), stream, params.channels);
        // The stream is returned already started. If start throws, destroying the unique_ptr
        // closes the stream.
        result->start();
        return result;
    }

    std::string check_format_supported(const StreamParams& params) override {
        // Only the input direction is checked; without an input device this raises
        // paInvalidDevice.
        if (!params.input_device) raise(paInvalidDevice);
        PaStreamParameters in =
            direction(*params.input_device, params.channels, true, params.sample_rate, params.frames_per_buffer);
        // An unsupported format throws through check, so the returned text only ever describes a
        // supported one.
        check(Pa_IsFormatSupported(&in, nullptr, params.sample_rate));
        return fmt::format("device {} takes {} channel(s) at {} Hz", *params.input_device,
                           params.channels, params.sample_rate);
    }
};

class PortAudioBackend : public AudioBackend {
public:
    std::shared_ptr<AudioContext> create_context() override {
        return std::make_shared<PortAudioContext>();
    }
};

}  // namespace

std::unique_ptr<AudioBackend> make_portaudio_backend() { return std::make_unique<PortAudioBackend>(); }

}  // namespace hk::input
