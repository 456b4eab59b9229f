#pragma once

// The spectrum of a block of samples under a symmetric Hamming window: the
// N / 2 + 1 bins of its real FFT. One instance keeps the window, the FFT
// set-up and the buffers of one length; not thread-safe.

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cstddef>
#include <span>
#include <vector>

namespace hk::detect {

class HammingSpectrum {
  public:
    explicit HammingSpectrum(std::size_t n);
    ~HammingSpectrum();
    HammingSpectrum(const HammingSpectrum&) = delete;
    HammingSpectrum& operator=(const HammingSpectrum&) = delete;

    std::size_t length() const { return window_.size(); }
    // Symmetric Hamming window of the length; a single sample has weight 1.
    const std::vector<float>& window() const { return window_; }

    // The bins of `length()` samples taken as they are (already windowed).
    // Valid until the next transform.
    std::span<const kiss_fft_cpx> transform(const float* samples);
    // The bins of `samples` (`length()` of them) times the window; the
    // samples are left as they are.
    std::span<const kiss_fft_cpx> transform_windowed(std::span<const float> samples);

  private:
    // The complex transform of `in_`, its first N / 2 + 1 bins.
    std::span<const kiss_fft_cpx> transform_complex();

    std::vector<float> window_;
    std::vector<float> windowed_;         // even lengths
    std::vector<kiss_fft_cpx> spectrum_;  // N / 2 + 1 bins
    // The real transform needs an even length; an odd one takes the complex
    // transform of the same samples, which costs about twice as much.
    kiss_fftr_cfg real_ = nullptr;
    kiss_fft_cfg complex_ = nullptr;
    std::vector<kiss_fft_cpx> in_, out_;  // odd lengths
};

}  // namespace hk::detect
