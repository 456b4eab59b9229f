/*
 * Opens a recording through libsndfile, either as a file with a header or, given a raw rate, as
 * headerless 16-bit little-endian mono, and derives a frame length from the rate. Each record()
 * reads one chunk into a reusable interleaved buffer, reduces stereo to the asked channel or the
 * mean, and pads a short read with zeros. It then advances frames_out_ and the optional FileClock.
 * The first empty read sets ended_ and calls on_end once; from then on only silence is returned.
 */
#include "input/wav_file_source.h"

#include <stdexcept>
#include <string>

#include "app/tones.h"

namespace hk::input {

WavFileSource::WavFileSource(const std::filesystem::path& path, std::optional<long long> raw_rate,
                             int chunk, FileClock* clock)
    : clock_(clock) {
    // For raw input libsndfile needs rate, channel count and format filled in before sf_open;
    // otherwise info_ stays zeroed and sf_open fills it from the file header.
    if (raw_rate) {
        info_.samplerate = static_cast<int>(*raw_rate);
        info_.channels = 1;
        info_.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    }
    file_.reset(sf_open(path.c_str(), SFM_READ, &info_));
    if (!file_) {
        throw std::runtime_error("cannot read '" + path.string() + "': " + sf_strerror(nullptr));
    }
    if (info_.samplerate <= 0 || info_.channels < 1 || info_.channels > 2) {
        throw std::runtime_error("'" + path.string() + "' must be mono or stereo audio");
    }
    chunk_ = chunk > 0 ? chunk : app::get_optimal_chunk_size(info_.samplerate);
    // Room for one chunk of interleaved samples, e.g. 1024 frames of stereo give 2048 shorts.
    buffer_.resize(static_cast<std::size_t>(chunk_) * static_cast<std::size_t>(info_.channels));
}

double WavFileSource::duration_seconds() const {
    return static_cast<double>(info_.frames) / static_cast<double>(info_.samplerate);
}

double WavFileSource::position_seconds() const {
    return static_cast<double>(frames_out_) / static_cast<double>(info_.samplerate);
}

Frame WavFileSource::record(double, const std::string& channel) {
    Frame frame(static_cast<std::size_t>(chunk_), 0);
    sf_count_t got = ended_ ? 0 : sf_readf_short(file_.get(), buffer_.data(), chunk_);
    if (got <= 0) {
        if (!ended_) {
            ended_ = true;
            if (on_end) on_end();
        }
        return frame;
    }
    // The last, partial frame is filled up with silence.
    const auto n = static_cast<std::size_t>(got);
    if (info_.channels == 1) {
        std::copy_n(buffer_.begin(), n, frame.begin());
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            int left = buffer_[2 * i];
            int right = buffer_[2 * i + 1];
            if (channel == "left") {
                frame[i] = static_cast<int16_t>(left);
            } else if (channel == "right") {
                frame[i] = static_cast<int16_t>(right);
            } else {
                // The mean is taken in int, so 30000 and 30000 give 30000 instead of wrapping
                // around in int16.
                frame[i] = static_cast<int16_t>((left + right) / 2);
            }
        }
    }
    // Counts the whole chunk, padding included, so position_seconds() marks the end of the frame
    // just handed out.
    frames_out_ += chunk_;
    // Moves the virtual clock to the end of this frame, so file time follows the frames handed
    // out.
    if (clock_) clock_->reach(position_seconds());
    return frame;
}

}  // namespace hk::input
