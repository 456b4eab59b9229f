#include "detect/five_tone.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <numeric>

#include <fmt/ranges.h>

#include "app/log.h"
#include "app/runtime.h"
#include "app/settings.h"
#include "detect/detection_loop.h"
#include "detect/hamming_spectrum.h"
#include "util/text.h"

namespace hk::detect {

const std::array<FiveTonePlan, 8> fivetone_formats = {{
    {"CCIR1", {1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 2400, 930, 2247, 991, 2110, 1055}},
    {"EEA", {1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 1055, 930, 2400, 991, 2110, 2247}},
    {"EIA", {600, 741, 882, 1023, 1164, 1305, 1446, 1587, 1728, 1869, 2151, 2433, 2010, 2292, 459, 1091}},
    {"ZVEI1", {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 2800, 810, 970, 885, 2600, 680}},
    {"ZVEI2", {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 885, 825, 740, 680, 970, 2600}},
    {"ZVEI3", {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 885, 810, 2800, 680, 970, 2600}},
    {"DZVEI", {2200, 970, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 825, 740, 2600, 885, 2400, 680}},
    {"PZVEI", {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 970, 810, 2800, 885, 2600, 680}},
}};

namespace {

constexpr double kPieceSeconds = 0.02;
constexpr double kBufferTimeout = 0.5;
// Bins searched in a whole piece; below bin 14 (about 700 Hz) nothing is read.
constexpr int kFirstSearchedBin = 14;
constexpr int kFirstClearedHighBin = 140;
// A tone held through a Hamming-windowed piece has a log-magnitude peak of
// curvature 1.7 to 1.9 (per bin squared) wherever it falls between bins; a
// siren sweeping through the piece, or two tones merging, gives a flatter one
// (1.0 and less). Tones in noise strong enough to pass the strength test stay
// above 1.5.
constexpr double kMinPeakCurvature = 1.3;
// A second peak, beyond the main lobe (two bins each side), of at least half
// the height: two tones at once.
constexpr double kMaxSecondPeak = 0.5;
constexpr int kMainLobeBins = 2;
// Over several pieces a tone stands out of noise ever more clearly, while the
// notes of a chord (music) keep their heights beside each other: a tone
// measured over a run must have no other peak above this share of its height.
constexpr double kMaxSecondPeakOfRun = 0.3;
// A run measured with part of the tones around it holds the tone for only
// part of its length, which widens the peak.
constexpr double kMinPeakCurvatureOfRun = 0.6;
// Seconds between two frames beyond which they are not one stream.
constexpr double kMaxFrameGap = 1.0;
// A tone is measured over at most this many pieces in a row (100 ms).
constexpr int kMaxRunPieces = 5;
constexpr FiveToneDigits kEmptyDigits = {kNoDigit, kNoDigit, kNoDigit, kNoDigit, kNoDigit};

const FiveTonePlan& eia_plan() { return fivetone_formats[2]; }

bool any_digit(const FiveToneDigits& d) {
    return std::any_of(d.begin(), d.end(), [](int v) { return v != kNoDigit; });
}

}  // namespace

const FiveTonePlan* find_fivetone_plan(std::string_view name) {
    for (const auto& plan : fivetone_formats) {
        if (plan.name == name) return &plan;
    }
    return nullptr;
}

int fivetone_piece_length(long long sample_rate) {
    return static_cast<int>(static_cast<double>(sample_rate) * kPieceSeconds);
}

std::string format_fivetone_buffer(const FiveToneDigits& digits) {
    return fmt::format("[{}]", fmt::join(digits, ", "));
}

std::string fivetone_raw_code(const FiveToneDigits& digits) {
    std::string raw;
    for (int d : digits) raw += (d >= 0 && d < 16) ? "0123456789ABCDEF"[d] : 'X';
    return raw;
}

std::string fivetone_processed_code(std::string_view raw) {
    std::string processed(raw);
    for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == 'E') processed[i] = raw[i - 1];
    }
    return processed;
}

// --- piece measurement -------------------------------------------------------

struct FiveTonePieceMeter::Setup {
    explicit Setup(int n)
        : spectrum(static_cast<std::size_t>(n)), raw(n / 2 + 1), cleared(n / 2 + 1) {}
    HammingSpectrum spectrum;
    std::vector<double> raw, cleared;
};

FiveTonePieceMeter::FiveTonePieceMeter() = default;
FiveTonePieceMeter::~FiveTonePieceMeter() = default;

FiveTonePieceMeter::Setup& FiveTonePieceMeter::setup_for(int length) {
    auto& slot = setups_[length];
    if (!slot) slot = std::make_unique<Setup>(length);
    return *slot;
}

PieceReading FiveTonePieceMeter::measure(std::span<const float> piece, int full_length, long long sample_rate,
                                          double tone_offset) {
    const int n = static_cast<int>(piece.size());
    if (n < 2 || full_length < 1) return {};
    Setup& s = setup_for(n);
    const std::span<const kiss_fft_cpx> out = s.spectrum.transform_windowed(piece);

    const int bins = n / 2 + 1;
    // A shorter last piece is searched over the frequencies of a whole piece.
    const long long lo = std::lround(static_cast<double>(kFirstSearchedBin) * n / full_length);
    const long long hi = std::lround(static_cast<double>(kFirstClearedHighBin) * n / full_length);
    // Magnitudes are taken only where they are read: the searched band and
    // the bin on either side of it (the neighbours of a peak at its edge).
    const int band_lo = static_cast<int>(std::min<long long>(lo, bins));
    const int band_hi = static_cast<int>(std::clamp<long long>(hi, band_lo, bins));
    for (int k = std::max(band_lo - 1, 0); k < std::min(band_hi + 1, bins); ++k) {
        const double re = out[k].r, im = out[k].i;
        s.raw[k] = std::sqrt(re * re + im * im);
    }
    std::fill(s.cleared.begin(), s.cleared.end(), 0.0);
    std::copy(s.raw.begin() + band_lo, s.raw.begin() + band_hi, s.cleared.begin() + band_lo);
    double sum = 0.0;
    int peak = 0;
    for (int k = band_lo; k < band_hi; ++k) {
        sum += s.cleared[k];
        if (s.cleared[k] > s.cleared[peak]) peak = k;
    }
    const double mean = sum / bins;
    const double spacing = static_cast<double>(sample_rate) / n;

    // Refine between bins: parabola through the log magnitudes of the peak and
    // its neighbours, taken only where the peak is a true maximum of the whole
    // spectrum, so a tone below the searched band is not pulled into it.
    double offset = 0.0, log_step = 0.0, curvature = kMinPeakCurvature;
    bool narrow = true;  // a peak at the edge of the band is judged as before
    if (peak >= lo && peak > 0 && peak + 1 < bins) {
        const double a = s.raw[peak - 1], b = s.raw[peak], c = s.raw[peak + 1];
        if (a > 0 && c > 0 && b >= a && b >= c) {
            const double la = std::log(a), lb = std::log(b), lc = std::log(c);
            const double den = la - 2.0 * lb + lc;
            if (den < 0) offset = std::clamp(0.5 * (la - lc) / den, -0.5, 0.5);
            log_step = lc - la;
            curvature = -den;
            narrow = curvature >= kMinPeakCurvature;
        }
    }
    double second = 0.0, rest = 0.0;
    int rest_bins = 0;
    for (int k = 0; k < bins; ++k) {
        if (std::abs(k - peak) > kMainLobeBins) {
            second = std::max(second, s.cleared[k]);
            rest += s.cleared[k];
            ++rest_bins;
        }
    }

    PieceReading r;
    r.second_peak = s.cleared[peak] > 0 ? second / s.cleared[peak] : 1.0;
    r.single_tone = narrow && r.second_peak < kMaxSecondPeak;
    r.curvature = curvature;
    r.frequency = (peak + offset) * spacing * (1.0 + tone_offset);
    if (r.frequency == 0.0) {
        std::vector<int> order(bins);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return s.cleared[x] < s.cleared[y]; });
        r.frequency = (bins > 1 ? order[1] : 0) * spacing;
    }
    r.strength = mean > 0 ? static_cast<long long>(s.cleared[peak] / mean) : 0;
    // The tone's own height (between bins too) over the floor it stands on.
    const double height = s.cleared[peak] * std::exp(0.25 * log_step * offset);
    r.strength_over_floor = rest > 0 ? static_cast<long long>(height / (rest / rest_bins)) : 0;
    return r;
}

// --- run measurement -----------------------------------------------------------

FiveToneRunMeter::FiveToneRunMeter() = default;
FiveToneRunMeter::~FiveToneRunMeter() = default;

HammingSpectrum& FiveToneRunMeter::spectrum_for(int length) {
    auto& slot = spectra_[length];
    if (!slot) slot = std::make_unique<HammingSpectrum>(static_cast<std::size_t>(length));
    return *slot;
}

double FiveToneRunMeter::strength(std::span<const float> samples, double frequency,
                                  long long sample_rate, int piece_length, int min_length) {
    const int n = static_cast<int>(samples.size());
    if (piece_length < 1 || min_length < 2 || n < min_length || frequency <= 0.0 ||
        sample_rate <= 0)
        return 0.0;
    const double rate = static_cast<double>(sample_rate);

    // The tone's start and end lie anywhere: the sums at its frequency up to
    // every step of a tenth of a piece, so that the sum over any stretch
    // between two steps is one subtraction. Three frequencies an eighth of a
    // piece's bin apart, as the tone's reading in noise is that far off.
    constexpr int kFrequencies = 3;
    const int step = std::max(1, piece_length / 10);
    const int points = n / step + 1;  // a last part shorter than a step is left out
    const int min_steps = (min_length + step - 1) / step;
    if (points <= min_steps) return 0.0;
    const auto size_of = [](int count) { return static_cast<std::size_t>(count); };
    sums_re_.assign(size_of(kFrequencies * points), 0.0);
    sums_im_.assign(size_of(kFrequencies * points), 0.0);
    std::array<double, kFrequencies> f{}, cw{}, sw{}, pr{}, pi{}, re{}, im{};
    for (int k = 0; k < kFrequencies; ++k) {
        f[k] = frequency + (k - 1) * rate / piece_length / 8.0;
        const double w = 2.0 * std::numbers::pi * f[k] / rate;
        cw[k] = std::cos(w);
        sw[k] = std::sin(w);
        pr[k] = 1.0;
    }
    for (int j = 1; j < points; ++j) {
        for (int i = (j - 1) * step; i < j * step; ++i) {
            const double x = samples[size_of(i)];
            for (int k = 0; k < kFrequencies; ++k) {
                re[k] += x * pr[k];
                im[k] -= x * pi[k];
                const double r = pr[k] * cw[k] - pi[k] * sw[k];
                pi[k] = pr[k] * sw[k] + pi[k] * cw[k];
                pr[k] = r;
            }
        }
        for (int k = 0; k < kFrequencies; ++k) {
            sums_re_[size_of(k * points + j)] = re[k];
            sums_im_[size_of(k * points + j)] = im[k];
        }
    }
    inverse_lengths_.resize(size_of(points));
    for (int d = 1; d < points; ++d) inverse_lengths_[size_of(d)] = 1.0 / (d * step);
    double best = 0.0, best_frequency = frequency;
    int best_from = 0, best_to = n;
    for (int k = 0; k < kFrequencies; ++k) {
        const double* sr = &sums_re_[size_of(k * points)];
        const double* si = &sums_im_[size_of(k * points)];
        for (int a = 0; a + min_steps < points; ++a) {
            for (int b = a + min_steps; b < points; ++b) {
                const double dr = sr[b] - sr[a], di = si[b] - si[a];
                const double v = (dr * dr + di * di) * inverse_lengths_[size_of(b - a)];
                if (v > best) {
                    best = v;
                    best_frequency = f[k];
                    best_from = a * step;
                    best_to = b * step;
                }
            }
        }
    }
    if (best <= 0.0) return 0.0;

    // The floor beside the tone over that stretch: the mean of a windowed
    // spectrum away from the tone's main lobe (a window keeps the tone's own
    // leakage out of it), as an unwindowed sum of the stretch would read it.
    const int len = best_to - best_from;
    int size = 1;
    while (size < len) size *= 2;
    // Windowed here over the stretch, zero beyond it: the spectrum's own
    // window (of the padded length) is not used.
    padded_.resize(size_of(size));
    // A Hamming window of the stretch's length, its cosine turned on step by step.
    const double turn = len > 1 ? 2.0 * std::numbers::pi / (len - 1) : 0.0;
    const double ct = std::cos(turn), st = std::sin(turn);
    double c = 1.0, sn = 0.0, window_power = 0.0;
    for (int i = 0; i < size; ++i) {
        if (i < len) {
            const double wi = 0.54 - 0.46 * c;
            window_power += wi * wi;
            padded_[size_of(i)] = static_cast<float>(samples[size_of(best_from + i)] * wi);
            const double r = c * ct - sn * st;
            sn = c * st + sn * ct;
            c = r;
        } else {
            padded_[size_of(i)] = 0.0f;
        }
    }
    const std::span<const kiss_fft_cpx> out = spectrum_for(size).transform(padded_.data());
    const double bin = rate / size;
    const double lo = kFirstSearchedBin * rate / piece_length,
                 hi = kFirstClearedHighBin * rate / piece_length;
    const double lobe = 2.0 * rate / len;
    double rest = 0.0;
    int rest_bins = 0;
    for (int k = 0; k <= size / 2; ++k) {
        const double hz = k * bin;
        if (std::abs(hz - best_frequency) <= lobe) continue;
        ++rest_bins;
        if (hz >= lo && hz < hi) {
            const double r = out[size_of(k)].r, i = out[size_of(k)].i;
            rest += std::sqrt(r * r + i * i);
        }
    }
    if (rest <= 0.0 || rest_bins == 0 || window_power <= 0.0) return 0.0;
    const double floor = rest / rest_bins * std::sqrt(len / window_power);
    return std::sqrt(best * len) / floor;
}

// --- decoder -----------------------------------------------------------------

FiveToneDecoder::FiveToneDecoder(const app::SettingsStore& settings, long long sample_rate, Hooks hooks,
                                 double start_time)
    : settings_(settings),
      sample_rate_(sample_rate),
      piece_length_(fivetone_piece_length(sample_rate)),
      hooks_(std::move(hooks)),
      buffer_(kEmptyDigits),
      prev_buffer_(kEmptyDigits),
      last_tone_time_(start_time) {}

void FiveToneDecoder::set_sample_rate(long long sample_rate) {
    if (sample_rate == sample_rate_) return;
    sample_rate_ = sample_rate;
    piece_length_ = fivetone_piece_length(sample_rate);
    break_stream();
}

void FiveToneDecoder::break_stream() {
    carry_.clear();
    forget_run();
}

void FiveToneDecoder::forget_run() {
    recent_.clear();
    run_digit_ = -1;
    run_pieces_ = 0;
    run_heard_ = false;
}

void FiveToneDecoder::process_fivetone_audio_from_data(std::span<const float> frame, double level, double now) {
    try {
        if (piece_length_ < 1) return;
        const std::size_t len = static_cast<std::size_t>(piece_length_);
        if (level <= settings_.get()->audio_threshold) {
            // Squelch closed: the pieces only run the timeout, and the next
            // frame above the threshold starts afresh.
            break_stream();
            for (std::size_t start = 0; start + len <= frame.size(); start += len) {
                process_fivetone_chunk(frame.subspan(start, len), level, now);
            }
            return;
        }
        // Frames that do not follow each other (the decoder was not fed for a
        // while) do not run on either.
        if (now - last_frame_time_ > kMaxFrameGap || now < last_frame_time_) break_stream();
        last_frame_time_ = now;
        if (!carry_.empty()) {
            const std::size_t take = std::min(len - carry_.size(), frame.size());
            carry_.insert(carry_.end(), frame.begin(),
                          frame.begin() + static_cast<std::ptrdiff_t>(take));
            frame = frame.subspan(take);
            if (carry_.size() < len) return;
            scratch_.swap(carry_);
            carry_.clear();
            process_fivetone_chunk(scratch_, level, now);
        }
        std::size_t start = 0;
        for (; start + len <= frame.size(); start += len)
            process_fivetone_chunk(frame.subspan(start, len), level, now);
        carry_.assign(frame.begin() + static_cast<std::ptrdiff_t>(start), frame.end());
    } catch (const std::exception& e) {
        LOG_ERROR("Error in five-tone detection: {}", e.what());
    }
}

void FiveToneDecoder::process_fivetone_audio_from_data(std::span<const std::int16_t> frame, double level,
                                                        double now) {
    std::vector<float> samples(frame.begin(), frame.end());
    process_fivetone_audio_from_data(std::span<const float>(samples), level, now);
}

void FiveToneDecoder::clear_after_timeout(double now) {
    if (now - last_tone_time_ > kBufferTimeout && any_digit(buffer_)) {
        LOG_INFO("Clearing five-tone buffer due to timeout: {}", format_fivetone_buffer(buffer_));
        buffer_ = kEmptyDigits;
        prev_buffer_ = kEmptyDigits;
        unmatched_pending_ = false;
    }
}

void FiveToneDecoder::push(int digit) {
    std::rotate(buffer_.begin(), buffer_.begin() + 1, buffer_.end());
    buffer_.back() = digit;
}

void FiveToneDecoder::accept(const FiveTonePlan& plan, int digit, double now) {
    unmatched_pending_ = false;
    run_heard_ = true;
    if (digit != buffer_.back()) {
        LOG_INFO("Five-tone found: {} Index: {} Time: {}", plan.tones[digit], digit,
                 util::format_decimal(now));
        push(digit);
    }
}

namespace {

// The first plan tone within the tolerance, or -1.
int plan_digit(const FiveTonePlan& plan, double frequency, double tolerance) {
    for (int i = 0; i < 16; ++i) {
        if (std::abs(1.0 - frequency / plan.tones[i]) < tolerance) return i;
    }
    return -1;
}

}  // namespace

void FiveToneDecoder::process_fivetone_chunk(std::span<const float> piece, double level, double now) {
    try {
        const auto s = settings_.get();
        if (level <= s->audio_threshold) {
            break_stream();
            clear_after_timeout(now);
            return;
        }

        const int len = static_cast<int>(piece.size());
        if (len != piece_length_) forget_run();  // only whole pieces run on
        const std::size_t keep = static_cast<std::size_t>(kMaxRunPieces + 1) * piece.size();
        if (recent_.size() > keep)
            recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(keep));
        recent_.insert(recent_.end(), piece.begin(), piece.end());

        const FiveTonePlan* plan = find_fivetone_plan(s->tone_format);
        if (!plan) plan = &eia_plan();
        const double threshold = s->tone_strength_threshold;
        const double tolerance = s->five_tone_tolerance;
        auto strong = [&](const PieceReading& r) {
            return static_cast<double>(r.strength) > threshold && r.single_tone;
        };
        // The audio from `from` to `to` samples before the end of this piece,
        // measured as one: is it plan tone `digit`, standing clear of the
        // noise and alone (a chord keeps its other notes beside it)?
        const int half = len / 2;
        auto recent = [&](int from, int to) {
            from = std::min(from, static_cast<int>(recent_.size()));
            return std::span<const float>(recent_).subspan(
                recent_.size() - static_cast<std::size_t>(from),
                static_cast<std::size_t>(std::max(0, from - to)));
        };
        // Plan tone `digit` alone in the reading: the notes of a chord keep
        // their heights beside each other.
        auto alone = [&](const PieceReading& r, int digit) {
            return r.curvature >= kMinPeakCurvatureOfRun && r.second_peak < kMaxSecondPeakOfRun &&
                   plan_digit(*plan, r.frequency, tolerance) == digit;
        };
        PieceReading last_run_reading;
        auto heard_over = [&](int digit, int from, int to) {
            const auto span = recent(from, to);
            if (static_cast<int>(span.size()) < len + half) return false;
            last_run_reading = meter_.measure(span, piece_length_, sample_rate_, s->tone_offset);
            return static_cast<double>(last_run_reading.strength_over_floor) > threshold &&
                   alone(last_run_reading, digit);
        };

        const PieceReading reading = meter_.measure(piece, piece_length_, sample_rate_, s->tone_offset);
        bool tone = false;  // this piece heard a tone: the digits do not time out
        const int digit = plan_digit(*plan, reading.frequency, tolerance);
        // A run: consecutive pieces whose peaks read the same plan tone. A
        // piece of plain hiss (its peak less than a third of the threshold
        // over the floor) is in none: nothing in it to measure further; nor
        // is a piece strong enough but not one steady tone (a boundary
        // between two clean tones, a chord, a sweep).
        const bool hiss =
            3.0 * static_cast<double>(reading.strength_over_floor) <= threshold ||
            (static_cast<double>(reading.strength) > threshold && !reading.single_tone);
        if (!hiss && digit >= 0 && digit == run_digit_) {
            ++run_pieces_;
        } else {
            // The run before ends here. Not heard yet (noise): measure it
            // again with the half pieces around it, into which its tone may
            // have lasted, and without its first or last piece, which may
            // hold the tone before or after it. The run is the samples
            // [start, end) before the end of this piece.
            if (run_digit_ >= 0 && !run_heard_) {
                const int end = len, start = (std::min(run_pieces_, kMaxRunPieces) + 1) * len;
                bool heard = heard_over(run_digit_, start + half, end - half);
                const PieceReading whole_run = last_run_reading;
                heard =
                    heard || heard_over(run_digit_, start, end - half) ||
                    (run_pieces_ >= 2 && (heard_over(run_digit_, start - len + half, end - half) ||
                                          heard_over(run_digit_, start + half, end + len - half)));
                // Still not heard: the tone summed over the part of the run
                // and the pieces around it where it stands out most, which
                // the pieces' fixed places cut short.
                if (!heard && alone(whole_run, run_digit_)) {
                    heard =
                        run_meter_.strength(recent(start + len, 0),
                                            whole_run.frequency / (1.0 + s->tone_offset),
                                            sample_rate_, piece_length_, len + half) > threshold;
                }
                if (heard) {
                    accept(*plan, run_digit_, now);
                    tone = true;
                }
            }
            run_digit_ = hiss ? -1 : digit;
            run_pieces_ = run_digit_ >= 0 ? 1 : 0;
            run_heard_ = false;
        }

        if (strong(reading)) {
            tone = reading.frequency > 0;
            if (digit < 0) {
                // One such piece between two digits is the boundary between
                // them; a second in a row is a foreign tone and breaks the code.
                if (unmatched_pending_) push(kNoDigit);
                unmatched_pending_ = true;
            } else {
                accept(*plan, digit, now);
            }
        } else if (run_digit_ >= 0 && (run_heard_ || [&] {
                       // Too weak in one piece (noise): the pieces in a row
                       // that read the same plan tone, measured as one, with
                       // the half piece before them.
                       const int start = std::min(run_pieces_, kMaxRunPieces) * len;
                       return heard_over(digit, start + half, 0) || heard_over(digit, start, 0);
                   }())) {
            accept(*plan, digit, now);
            tone = true;
        } else if (!tone) {
            // Hiss above the squelch between two calls is no tone either: were
            // the buffer kept, the end of one call and the start of the next
            // would make codes that nobody sent.
            clear_after_timeout(now);
        }
        if (tone) last_tone_time_ = now;
        if (buffer_ != prev_buffer_) {
            prev_buffer_ = buffer_;
            examine_buffer(now);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Error in five-tone chunk processing: {}", e.what());
    }
}

void FiveToneDecoder::examine_buffer(double now) {
    if (!any_digit(buffer_)) {
        if (hooks_.emit) {
            hooks_.emit("tone_sequence", R"({"sequence": ["", "", "", "", ""]})");
            hooks_.emit("tone_detected", R"({"code": ""})");
        }
        return;
    }
    const std::string raw = fivetone_raw_code(buffer_);
    LOG_INFO("Five-tone raw code detected: {} -> {}", format_fivetone_buffer(buffer_), raw);
    const std::string processed = fivetone_processed_code(raw);
    if (processed.find('X') == std::string::npos) {
        LOG_INFO("Five-tone sequence processed: {} -> {}", raw, processed);
        if (hooks_.on_code) hooks_.on_code(buffer_, processed, now);
    } else {
        LOG_DEBUG("Invalid five-tone sequence: {} -> {}", format_fivetone_buffer(buffer_), processed);
    }
}

// --- tone table ----------------------------------------------------------------

bool has_fivetone_groups(const ToneTableWalk& walk) {
    bool found = false;
    walk([&](const app::ToneRecord& r) {
        found = r.toneType == "fivetone";
        return !found;
    });
    return found;
}

std::optional<app::ToneRecord> check_fivetone_sets(const ToneTableWalk& walk, const FiveToneDigits& buffer,
                                                   const std::string& processed, double now) {
    LOG_INFO("Checking five-tone sequence: {} -> {}", format_fivetone_buffer(buffer), processed);
    std::optional<app::ToneRecord> match;
    walk([&](const app::ToneRecord& r) {
        if (r.toneType == "fivetone" && r.Active && r.code == processed) match = r;
        return !match;
    });
    if (!match) {
        LOG_INFO("No five-tone set match found for sequence: {}", processed);
        return std::nullopt;
    }
    match->alert_time = now;
    match->Active = true;
    return match;
}

// --- wiring ----------------------------------------------------------------------

FiveTone::FiveTone(app::Runtime& runtime, ToneTableWalk walk, Announce announce)
    : runtime_(runtime),
      walk_(std::move(walk)),
      announce_(std::move(announce)),
      decoder_(runtime.settings, runtime.settings.get()->audio_sample_rate,
               FiveToneDecoder::Hooks{
                   .on_code =
                       [this](const FiveToneDigits& buffer, const std::string& processed, double now) {
                           auto record = check_fivetone_sets(walk_, buffer, processed, now);
                           if (record && announce_) {
                               std::string message = "Five-tone set match found: " + record->description;
                               announce_(std::move(message), std::move(*record));
                           }
                       },
                   .emit = [this](std::string_view event, std::string json) { runtime_.emit(event, std::move(json)); },
               },
               runtime.clock.now()) {}

void FiveTone::process_fivetone_audio_from_data(std::span<const float> frame, double level,
                                                long long sample_rate) {
    decoder_.set_sample_rate(sample_rate);
    decoder_.process_fivetone_audio_from_data(frame, level, runtime_.clock.now());
}

void FiveTone::wire(DetectionHooks& hooks) {
    hooks.has_fivetone_groups = [this] { return has_fivetone_groups(); };
    hooks.process_fivetone_audio_from_data = [this](std::span<const float> frame, int level,
                                                    long long sample_rate) {
        process_fivetone_audio_from_data(frame, level, sample_rate);
    };
}

}  // namespace hk::detect
