/*
 * Computes the one-sided spectrum of a fixed-length block. The constructor builds a symmetric
 * Hamming window and a kissfft set-up for that length. Each transform returns n / 2 + 1 bins in a
 * member buffer that the next call overwrites. Odd lengths go through the complex FFT and keep
 * only its first n / 2 + 1 outputs, so the bin count matches the even case.
 */
#include "detect/hamming_spectrum.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

namespace hk::detect {

HammingSpectrum::HammingSpectrum(std::size_t n) : window_(n), spectrum_(n / 2 + 1) {
    for (std::size_t i = 0; i < n; ++i) {
        // A single sample would divide by n - 1 = 0, so its window is 1.
        window_[i] = n == 1
                         ? 1.0f
                         : static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi *
                                                                     static_cast<double>(i) /
                                                                     static_cast<double>(n - 1)));
    }
    // kiss_fftr accepts only even lengths.
    if (n % 2 == 0) {
        real_ = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
        windowed_.resize(n);
    } else {
        complex_ = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
        in_.resize(n);
        out_.resize(n);
    }
    // Throws when the chosen kissfft allocation returned null.
    if (!real_ && !complex_) throw std::bad_alloc();
}

HammingSpectrum::~HammingSpectrum() {
    if (real_) kiss_fftr_free(real_);
    if (complex_) kiss_fft_free(complex_);
}

// Samples are used as given, not windowed; they must hold at least n values.
std::span<const kiss_fft_cpx> HammingSpectrum::transform(const float* samples) {
    if (real_) {
        kiss_fftr(real_, samples, spectrum_.data());
        return spectrum_;
    }
    for (std::size_t i = 0; i < in_.size(); ++i) in_[i] = {samples[i], 0.0f};
    return transform_complex();
}

// Windows into scratch buffers, leaving the caller's samples unchanged.
std::span<const kiss_fft_cpx> HammingSpectrum::transform_windowed(std::span<const float> samples) {
    const std::size_t n = window_.size();
    if (real_) {
        for (std::size_t i = 0; i < n; ++i) windowed_[i] = samples[i] * window_[i];
        kiss_fftr(real_, windowed_.data(), spectrum_.data());
        return spectrum_;
    }
    for (std::size_t i = 0; i < n; ++i) in_[i] = {samples[i] * window_[i], 0.0f};
    return transform_complex();
}

std::span<const kiss_fft_cpx> HammingSpectrum::transform_complex() {
    kiss_fft(complex_, in_.data(), out_.data());
    std::copy_n(out_.begin(), spectrum_.size(), spectrum_.begin());
    return spectrum_;
}

}  // namespace hk::detect
