/*
 * Turns one frame into its dominant frequency. The band limits become FFT bin indices, and the
 * frame is windowed and transformed by a cached HammingSpectrum of its own length. The strongest
 * bin inside the band is then converted to Hz. FrequencyEstimator creates one HammingSpectrum per
 * frame length on first use and keeps it for later calls.
 */
#include "detect/frequency_estimator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/log.h"
#include "detect/hamming_spectrum.h"

namespace hk::detect {

FftBand fft_band_indices(long long sample_rate, std::size_t fft_length, double low_freq,
                         double high_freq) {
    const double spacing = static_cast<double>(sample_rate) / static_cast<double>(fft_length);
    const double half = static_cast<double>(fft_length / 2);
    FftBand band;
    band.low = static_cast<int>(std::clamp(std::floor(low_freq / spacing), 0.0, half));
    band.high = static_cast<int>(std::clamp(std::floor(high_freq / spacing), 0.0, half));
    return band;
}

FftBand get_fft_filter_indices(long long sample_rate, std::size_t fft_length, double low_freq,
                               double high_freq) {
    FftBand band = fft_band_indices(sample_rate, fft_length, low_freq, high_freq);
    LOG_DEBUG("FFT Filter: Sample Rate={}Hz, FFT Length={}, Freq Range={}-{}Hz, Indices={}-{}",
              sample_rate, fft_length, low_freq, high_freq, band.low, band.high);
    return band;
}

FrequencyEstimator::FrequencyEstimator() = default;
FrequencyEstimator::~FrequencyEstimator() = default;

// operator[] inserts an empty pointer for an unseen length, which is then filled, so each length
// is set up once and reused afterwards.
HammingSpectrum& FrequencyEstimator::plan_for(std::size_t n) {
    auto& plan = plans_[n];
    if (!plan) plan = std::make_unique<HammingSpectrum>(n);
    return *plan;
}

double FrequencyEstimator::estimate(std::vector<float>& frame, long long sample_rate,
                                    double tone_offset, FftBand band) {
    const std::size_t n = frame.size();
    if (n == 0) throw std::invalid_argument("empty frame");
    HammingSpectrum& plan = plan_for(n);
    const std::vector<float>& window = plan.window();
    for (std::size_t i = 0; i < n; ++i) frame[i] *= window[i];
    // The window was applied in place above, so the plain transform is used; the span points into
    // the plan and is overwritten by its next transform.
    const std::span<const kiss_fft_cpx> spectrum = plan.transform(frame.data());

    const auto bins = static_cast<int>(spectrum.size());
    const int low = std::clamp(band.low, 0, bins);
    // Clamping keeps the search inside the spectrum and makes high at least low, so an inverted
    // band searches nothing.
    const int high = std::clamp(band.high, low, bins);
    auto power = [&](int k) {
        const kiss_fft_cpx& c = spectrum[static_cast<std::size_t>(k)];
        return c.r * c.r + c.i * c.i;
    };
    // Bins outside the band count as 0, so a silent band leaves k at 0.
    int k = 0;
    float best = 0.0f;
    // The strict comparison keeps the lowest index among equal powers.
    for (int i = low; i < high; ++i) {
        float p = power(i);
        if (p > best) {
            best = p;
            k = i;
        }
    }
    const double half_rate = static_cast<double>(sample_rate) / 2.0;
    double freq = half_rate * k / bins * (1.0 + tone_offset);
    // Zero arises when k stayed 0 or when tone_offset is exactly -1.
    if (freq != 0.0) return freq;

    // The second bin in order of increasing magnitude (band-limited, ties by index).
    auto key = [&](int i) { return std::pair(i >= low && i < high ? power(i) : 0.0f, i); };
    // Out-of-band bins key as zero power, so with a band starting above bin 1 the first two bins
    // win: at 8000 Hz and 1024 samples (513 bins) this returns 4000 * 1 / 513, about 7.8 Hz.
    int first = 0;
    for (int i = 1; i < bins; ++i) {
        if (key(i) < key(first)) first = i;
    }
    int second = -1;
    for (int i = 0; i < bins; ++i) {
        if (i != first && (second < 0 || key(i) < key(second))) second = i;
    }
    // second stays -1 only when there is a single bin, as with a one-sample frame.
    return second < 0 ? 0.0 : half_rate * second / bins;
}

}  // namespace hk::detect
