#include "detect/five_tone.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <numeric>

#include <fmt/ranges.h>
#include <kissfft/kiss_fft.h>

#include "app/log.h"
#include "app/runtime.h"
#include "app/settings.h"
#include "detect/detection_loop.h"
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
    int length = 0;
    kiss_fft_cfg cfg = nullptr;
    std::vector<float> window;
    std::vector<kiss_fft_cpx> in, out;
    std::vector<double> raw, cleared;

    explicit Setup(int n) : length(n), window(n), in(n), out(n), raw(n / 2 + 1), cleared(n / 2 + 1) {
        cfg = kiss_fft_alloc(n, 0, nullptr, nullptr);
        for (int i = 0; i < n; ++i) {
            window[i] = n > 1 ? static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (n - 1))) : 1.0f;
        }
    }
    ~Setup() { kiss_fft_free(cfg); }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;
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
    for (int i = 0; i < n; ++i) s.in[i] = {piece[i] * s.window[i], 0.0f};
    kiss_fft(s.cfg, s.in.data(), s.out.data());

    const int bins = n / 2 + 1;
    // A shorter last piece is searched over the frequencies of a whole piece.
    const long long lo = std::lround(static_cast<double>(kFirstSearchedBin) * n / full_length);
    const long long hi = std::lround(static_cast<double>(kFirstClearedHighBin) * n / full_length);
    double sum = 0.0;
    int peak = 0;
    for (int k = 0; k < bins; ++k) {
        const double re = s.out[k].r, im = s.out[k].i;
        s.raw[k] = std::sqrt(re * re + im * im);
        s.cleared[k] = (k < lo || k >= hi) ? 0.0 : s.raw[k];
        sum += s.cleared[k];
        if (s.cleared[k] > s.cleared[peak]) peak = k;
    }
    const double mean = sum / bins;
    const double spacing = static_cast<double>(sample_rate) / n;

    // Refine between bins: parabola through the log magnitudes of the peak and
    // its neighbours, taken only where the peak is a true maximum of the whole
    // spectrum, so a tone below the searched band is not pulled into it.
    double offset = 0.0;
    bool narrow = true;  // a peak at the edge of the band is judged as before
    if (peak >= lo && peak > 0 && peak + 1 < bins) {
        const double a = s.raw[peak - 1], b = s.raw[peak], c = s.raw[peak + 1];
        if (a > 0 && c > 0 && b >= a && b >= c) {
            const double la = std::log(a), lb = std::log(b), lc = std::log(c);
            const double den = la - 2.0 * lb + lc;
            if (den < 0) offset = std::clamp(0.5 * (la - lc) / den, -0.5, 0.5);
            narrow = -den >= kMinPeakCurvature;
        }
    }
    double second = 0.0;
    for (int k = 0; k < bins; ++k) {
        if (std::abs(k - peak) > kMainLobeBins) second = std::max(second, s.cleared[k]);
    }

    PieceReading r;
    r.single_tone = narrow && second < kMaxSecondPeak * s.cleared[peak];
    r.frequency = (peak + offset) * spacing * (1.0 + tone_offset);
    if (r.frequency == 0.0) {
        std::vector<int> order(bins);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return s.cleared[x] < s.cleared[y]; });
        r.frequency = (bins > 1 ? order[1] : 0) * spacing;
    }
    r.strength = mean > 0 ? static_cast<long long>(s.cleared[peak] / mean) : 0;
    return r;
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
}

void FiveToneDecoder::process_fivetone_audio_from_data(std::span<const float> frame, double level, double now) {
    try {
        if (piece_length_ < 1) return;
        const std::size_t len = static_cast<std::size_t>(piece_length_);
        for (std::size_t start = 0; start < frame.size(); start += len) {
            auto piece = frame.subspan(start, std::min(len, frame.size() - start));
            if (2 * piece.size() < len) break;
            process_fivetone_chunk(piece, level, now);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Error in five-tone detection: {}", e.what());
    }
}

void FiveToneDecoder::process_fivetone_audio_from_data(std::span<const std::int16_t> frame, double level,
                                                        double now) {
    scratch_.assign(frame.begin(), frame.end());
    process_fivetone_audio_from_data(std::span<const float>(scratch_), level, now);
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

void FiveToneDecoder::process_fivetone_chunk(std::span<const float> piece, double level, double now) {
    try {
        const auto s = settings_.get();
        if (level <= s->audio_threshold) {
            clear_after_timeout(now);
            return;
        }

        const PieceReading reading = meter_.measure(piece, piece_length_, sample_rate_, s->tone_offset);
        double frequency = reading.frequency;
        if (static_cast<double>(reading.strength) > s->tone_strength_threshold &&
            reading.single_tone) {
            const FiveTonePlan* plan = find_fivetone_plan(s->tone_format);
            if (!plan) plan = &eia_plan();
            int found = -1;
            for (int i = 0; i < 16; ++i) {
                if (std::abs(1.0 - frequency / plan->tones[i]) < s->five_tone_tolerance) {
                    found = i;
                    break;
                }
            }
            if (found < 0) {
                // One such piece between two digits is the boundary between
                // them; a second in a row is a foreign tone and breaks the code.
                if (unmatched_pending_) push(kNoDigit);
                unmatched_pending_ = true;
            } else {
                unmatched_pending_ = false;
                if (found != buffer_.back()) {
                    LOG_INFO("Five-tone found: {} Index: {} Time: {}", plan->tones[found], found,
                             util::format_decimal(now));
                    push(found);
                }
            }
        } else {
            frequency = 0.0;
            // Hiss above the squelch between two calls is no tone either: were
            // the buffer kept, the end of one call and the start of the next
            // would make codes that nobody sent.
            clear_after_timeout(now);
        }
        if (frequency > 0) last_tone_time_ = now;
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
