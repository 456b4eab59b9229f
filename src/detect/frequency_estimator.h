#pragma once

// The dominant frequency of one frame: symmetric Hamming window, real FFT,
// the strongest bin inside the band. Pure computation; the loop that feeds it
// owns the thread. Keeps its FFT plans, so use one instance per thread.

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace hk::detect {

class HammingSpectrum;

// FFT bin limits of a frequency band: bins [low, high) are searched.
struct FftBand {
    int low = 0;
    int high = 0;
};

// Bin spacing rate / length; low = low_freq / spacing and high = high_freq /
// spacing with the fraction dropped, high at most length / 2.
FftBand fft_band_indices(long long sample_rate, std::size_t fft_length, double low_freq = 300.0,
                         double high_freq = 3500.0);

// As fft_band_indices, with the DEBUG line of the start-up calculation.
FftBand get_fft_filter_indices(long long sample_rate, std::size_t fft_length,
                               double low_freq = 300.0, double high_freq = 3500.0);

class FrequencyEstimator {
public:
    FrequencyEstimator();
    ~FrequencyEstimator();
    FrequencyEstimator(const FrequencyEstimator&) = delete;
    FrequencyEstimator& operator=(const FrequencyEstimator&) = delete;

    // Multiplies `frame` by the window in place (the windowed frame stands for
    // the frame from here on) and returns its frequency in Hz:
    // (rate / 2) * k / L * (1 + tone_offset), L = N / 2 + 1 bins, k the
    // strongest bin of the band (lowest on ties). A result of exactly 0 is
    // replaced by the second-weakest bin's frequency, without the offset.
    double estimate(std::vector<float>& frame, long long sample_rate, double tone_offset,
                    FftBand band);

private:
    HammingSpectrum& plan_for(std::size_t n);

    std::map<std::size_t, std::unique_ptr<HammingSpectrum>> plans_;
};

}  // namespace hk::detect
