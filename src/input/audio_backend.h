#pragma once

// The sound library seen from Harkwell: contexts that enumerate devices and
// open streams of signed 16-bit samples. The PortAudio implementation serves
// the program; tests use the fake in tests/fakes. Nothing above src/input
// includes the sound library itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hk::input {

// A failure reported by the sound library. what() reads "[Errno {code}] {text}".
class AudioError : public std::runtime_error {
public:
    AudioError(int code, const std::string& text);
    int code() const { return code_; }

private:
    int code_;
};

struct HostApiInfo {
    std::string name;
    int device_count = 0;
};

struct DeviceInfo {
    std::string name;
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_sample_rate = 0;
};

// What to open: input only, output only, or both (full duplex). Samples are
// always signed 16-bit, interleaved when there are two channels.
struct StreamParams {
    std::optional<int> input_device;
    std::optional<int> output_device;
    int channels = 1;
    double sample_rate = 11025;
    unsigned long frames_per_buffer = 2048;
};

// The numeric value of the sample format (16-bit signed) in the library's log lines.
inline constexpr int kSampleFormatCode = 8;

// An open stream. Reads and writes block; a stream is used by one thread at a
// time (its owner excludes closing against reads).
class AudioStream {
public:
    virtual ~AudioStream() = default;

    // `frames` sample frames, that is frames × channels samples. Throws
    // AudioError on a stream error; an input overflow is one.
    virtual std::vector<int16_t> read(unsigned long frames) = 0;
    // Interleaved samples, frames × channels of them.
    virtual void write(const std::vector<int16_t>& samples) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool is_active() = 0;
    // Idempotent; the destructor closes too.
    virtual void close() = 0;
    virtual int channels() const = 0;
};

// One initialised instance of the sound library. Streams keep their context
// alive; dropping the last reference terminates it.
class AudioContext {
public:
    virtual ~AudioContext() = default;

    virtual int host_api_count() = 0;
    virtual HostApiInfo host_api_info(int api) = 0;
    // The device at `position` among those of host API `api`; its device index
    // is the same position for host API 0.
    virtual DeviceInfo host_api_device_info(int api, int position) = 0;
    virtual int device_count() = 0;
    // Throws AudioError for an index the library does not know.
    virtual DeviceInfo device_info(int index) = 0;
    // The system's default input (or output) device; none when there is none.
    virtual std::optional<int> default_device(bool input) = 0;
    // Opens and starts a stream. Throws AudioError.
    virtual std::unique_ptr<AudioStream> open_stream(const StreamParams& params) = 0;
    // Throws AudioError naming why the device cannot take these parameters;
    // returns a short description when it can.
    virtual std::string check_format_supported(const StreamParams& params) = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // A new context; throws AudioError when the library cannot start.
    virtual std::shared_ptr<AudioContext> create_context() = 0;
};

std::unique_ptr<AudioBackend> make_portaudio_backend();

}  // namespace hk::input
