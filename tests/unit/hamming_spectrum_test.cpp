/*
 * Checks that HammingSpectrum's bins match a direct DFT of Hamming-windowed samples for a range of
 * odd and even lengths. For each length it rebuilds the window from its formula, compares it with
 * window(), and sums the DFT by brute force. It then feeds samples it windowed itself to
 * transform() and expects exactly the bins that transform_windowed() gave.
 */
#include "detect/hamming_spectrum.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace hk::detect {
namespace {

// Every length, even (real transform) or odd (complex transform), gives the
// N / 2 + 1 bins of the windowed samples' DFT, computed here directly.
TEST(HammingSpectrum, BinsEqualTheDirectTransformOfTheWindowedSamples) {
    // The fixed seed makes the noise, and so every expected value, the same on each run.
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 500.0f);
    // The lengths include 1 and 2, small odd and even sizes, and a power of two, so both transform
    // paths and the smallest cases are covered.
    for (std::size_t n : {1u, 2u, 7u, 160u, 220u, 441u, 2048u}) {
        SCOPED_TRACE(n);
        std::vector<float> samples(n);
        for (std::size_t i = 0; i < n; ++i) {
            samples[i] =
                static_cast<float>(8000 * std::sin(0.4 + 2.0 * std::numbers::pi * 1234.5 *
                                                             static_cast<double>(i) / 11025) +
                                   noise(rng));
        }
        HammingSpectrum spectrum(n);
        ASSERT_EQ(spectrum.length(), n);
        std::vector<double> window(n, 1.0);
        // With n == 1 the loop is skipped because n - 1 would be zero in the cosine's divisor, so
        // the window stays at 1.0.
        for (std::size_t i = 0; n > 1 && i < n; ++i) {
            window[i] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                               static_cast<double>(n - 1));
            EXPECT_NEAR(spectrum.window()[i], window[i], 1e-6);
        }
        const auto bins = spectrum.transform_windowed(samples);
        ASSERT_EQ(bins.size(), n / 2 + 1);
        std::vector<std::complex<double>> expected(bins.size());
        double largest = 0.0;
        for (std::size_t k = 0; k < bins.size(); ++k) {
            for (std::size_t i = 0; i < n; ++i) {
                expected[k] +=
                    samples[i] * window[i] *
                    std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * i) /
                                        static_cast<double>(n));
            }
            // The tolerance below is relative to the largest expected magnitude, so a bin near
            // zero is judged against the scale of the whole spectrum.
            largest = std::max(largest, std::abs(expected[k]));
        }
        for (std::size_t k = 0; k < bins.size(); ++k) {
            EXPECT_NEAR(bins[k].r, expected[k].real(), 1e-5 * largest) << "bin " << k;
            EXPECT_NEAR(bins[k].i, expected[k].imag(), 1e-5 * largest) << "bin " << k;
        }

        // Samples windowed beforehand give the same bins.
        std::vector<float> windowed(n);
        for (std::size_t i = 0; i < n; ++i) windowed[i] = samples[i] * spectrum.window()[i];
        // first holds its own copy of the first call's bins, so the comparison uses values taken
        // before transform() is called again.
        const std::vector<kiss_fft_cpx> first(bins.begin(), bins.end());
        const auto again = spectrum.transform(windowed.data());
        for (std::size_t k = 0; k < again.size(); ++k) {
            // Exact equality: both paths must give the transform identical windowed float values.
            EXPECT_EQ(again[k].r, first[k].r);
            EXPECT_EQ(again[k].i, first[k].i);
        }
    }
}

}  // namespace
}  // namespace hk::detect
