#include "detect/frequency_estimator.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "app/log.h"

namespace hk::detect {

struct FrequencyEstimator::Plan {
    explicit Plan(std::size_t n) : window(n), spectrum(n / 2 + 1) {
        // Symmetric Hamming window; one sample has weight 1.
        for (std::size_t i = 0; i < n; ++i) {
            window[i] = n == 1 ? 1.0f
                               : static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi *
                                                                            static_cast<double>(i) /
                                                                            static_cast<double>(n - 1)));
        }
        if (n % 2 == 0) {
            real = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
        } else {
            // The real transform needs an even length; odd frames take the complex one.
            complex = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
            in.resize(n);
            out.resize(n);
        }
        if (!real && !complex) throw std::bad_alloc();
    }
    ~Plan() {
        if (real) kiss_fftr_free(real);
        if (complex) kiss_fft_free(complex);
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    void transform(const float* samples) {
        if (real) {
            kiss_fftr(real, samples, spectrum.data());
            return;
        }
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = {samples[i], 0.0f};
        kiss_fft(complex, in.data(), out.data());
        std::copy_n(out.begin(), spectrum.size(), spectrum.begin());
    }

    std::vector<float> window;
    std::vector<kiss_fft_cpx> spectrum;  // N / 2 + 1 bins
    kiss_fftr_cfg real = nullptr;
    kiss_fft_cfg complex = nullptr;
    std::vector<kiss_fft_cpx> in, out;
};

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

FrequencyEstimator::Plan& FrequencyEstimator::plan_for(std::size_t n) {
    auto& plan = plans_[n];
    if (!plan) plan = std::make_unique<Plan>(n);
    return *plan;
}

double FrequencyEstimator::estimate(std::vector<float>& frame, long long sample_rate,
                                    double tone_offset, FftBand band) {
    const std::size_t n = frame.size();
    if (n == 0) throw std::invalid_argument("empty frame");
    Plan& plan = plan_for(n);
    for (std::size_t i = 0; i < n; ++i) frame[i] *= plan.window[i];
    plan.transform(frame.data());

    const auto bins = static_cast<int>(plan.spectrum.size());
    const int low = std::clamp(band.low, 0, bins);
    const int high = std::clamp(band.high, low, bins);
    auto power = [&](int k) {
        const kiss_fft_cpx& c = plan.spectrum[static_cast<std::size_t>(k)];
        return c.r * c.r + c.i * c.i;
    };
    // Bins outside the band count as 0, so a silent band leaves k at 0.
    int k = 0;
    float best = 0.0f;
    for (int i = low; i < high; ++i) {
        float p = power(i);
        if (p > best) {
            best = p;
            k = i;
        }
    }
    const double half_rate = static_cast<double>(sample_rate) / 2.0;
    double freq = half_rate * k / bins * (1.0 + tone_offset);
    if (freq != 0.0) return freq;

    // The second bin in order of increasing magnitude (band-limited, ties by index).
    auto key = [&](int i) { return std::pair(i >= low && i < high ? power(i) : 0.0f, i); };
    int first = 0;
    for (int i = 1; i < bins; ++i) {
        if (key(i) < key(first)) first = i;
    }
    int second = -1;
    for (int i = 0; i < bins; ++i) {
        if (i != first && (second < 0 || key(i) < key(second))) second = i;
    }
    return second < 0 ? 0.0 : half_rate * second / bins;
}

}  // namespace hk::detect
