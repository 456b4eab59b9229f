#pragma once

// Five-tone selective calls: each detection-loop frame is cut into 20 ms
// pieces, each piece's digit tone is looked up in the selected code plan, the
// last five digits are kept, and a complete code is matched against the
// five-tone sets of the tone table.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/tone_record.h"
#include "detect/tone_table_walk.h"

namespace hk::app {
struct Runtime;
class SettingsStore;
}  // namespace hk::app

namespace hk::detect {

struct DetectionHooks;

struct FiveTonePlan {
    std::string_view name;
    std::array<int, 16> tones;  // Hz, indexed by the digits 0 to F
};

// The eight code plans, `fivetone_formats`; digit E is the repeat tone in each.
extern const std::array<FiveTonePlan, 8> fivetone_formats;
inline constexpr int kRepeatDigit = 14;
inline constexpr int kNoDigit = 999;

// The plan of exactly that name, or nullptr.
const FiveTonePlan* find_fivetone_plan(std::string_view name);

using FiveToneDigits = std::array<int, 5>;

// "[1, 2, 14, 3, 4]"
std::string format_fivetone_buffer(const FiveToneDigits& digits);
// One character per slot: the digit in upper-case hexadecimal, "X" for no digit.
std::string fivetone_raw_code(const FiveToneDigits& digits);
// Each "E" becomes the raw character before it; an "E" in the first place stays.
std::string fivetone_processed_code(std::string_view raw);

struct PieceReading {
    double frequency = 0.0;  // Hz
    long long strength = 0;  // integer peak-to-mean ratio of the spectrum
    // The peak is one steady tone: as narrow as a tone held through the piece
    // and no second peak near its height. A sweep (a siren), a chord or a
    // dual tone (DTMF) is none, nor a piece across two digit tones.
    bool single_tone = false;
    // The peak's height, between bins too, over the mean of the bins beyond
    // its main lobe: the tone over the floor it stands on.
    long long strength_over_floor = 0;
    // Of the log magnitudes around the peak, per bin squared: 1.7 to 1.9 for
    // a tone held through the piece, less for a shorter one or a sweep.
    double curvature = 0.0;
    // The largest bin beyond the peak's main lobe, relative to the peak.
    double second_peak = 0.0;
};

// Spectrum measurement of one piece. Keeps the FFT set-ups and windows of the
// piece lengths it has seen; not thread-safe.
class FiveTonePieceMeter {
public:
    FiveTonePieceMeter();
    ~FiveTonePieceMeter();
    FiveTonePieceMeter(const FiveTonePieceMeter&) = delete;
    FiveTonePieceMeter& operator=(const FiveTonePieceMeter&) = delete;

    // `full_length` is the length of a whole piece at `sample_rate`; a shorter
    // last piece is searched over the same frequencies as a whole one.
    PieceReading measure(std::span<const float> piece, int full_length, long long sample_rate,
                         double tone_offset);

private:
    struct Setup;
    Setup& setup_for(int length);
    std::map<int, std::unique_ptr<Setup>> setups_;
};

class HammingSpectrum;

// A plan tone measured over a stretch of several pieces, matched to it: the
// samples summed at the tone's frequency with equal weight, over the part of
// the stretch where the tone stands out most. Used only when a tone was too
// weak for one piece; not thread-safe.
class FiveToneRunMeter {
  public:
    FiveToneRunMeter();
    ~FiveToneRunMeter();
    FiveToneRunMeter(const FiveToneRunMeter&) = delete;
    FiveToneRunMeter& operator=(const FiveToneRunMeter&) = delete;

    // The tone near `frequency` (Hz, as it is in the audio) in the best part
    // of `samples` at least `min_length` long: its height over the mean of
    // the spectrum beside it, as a piece's strength is read (the bins outside
    // the band of `piece_length` searched as zero).
    double strength(std::span<const float> samples, double frequency, long long sample_rate,
                    int piece_length, int min_length);

  private:
    HammingSpectrum& spectrum_for(int length);
    std::map<int, std::unique_ptr<HammingSpectrum>> spectra_;
    std::vector<float> padded_;  // the stretch windowed, zero up to a power of two
    std::vector<double> sums_re_, sums_im_, inverse_lengths_;
};

// Samples of a piece: 20 ms, the fraction dropped (220 at 11025 Hz).
int fivetone_piece_length(long long sample_rate);

// The digit decoder. Pure apart from its hooks: frames and times in, digit
// buffer changes out. Settings are read afresh for every piece, so a new code
// plan applies from the next piece. The pieces are cut and measured at the
// sample rate of the frames, which the caller states with each frame, and run
// on from one frame to the next while the squelch is open (the frames as read,
// not windowed). A piece is a digit when its own spectrum passes the strength
// test; a tone too weak for that in one piece (noise) is a digit when the
// pieces in a row that read it, measured as one, pass the same test against
// the floor beside the tone, or when the tone, summed at its frequency over
// the part of them where it stands out most, does.
class FiveToneDecoder {
public:
    struct Hooks {
        // A complete code (no "X" after processing); `now` is the frame time.
        std::function<void(const FiveToneDigits& buffer, const std::string& processed, double now)> on_code;
        // Socket.IO event with its JSON argument.
        std::function<void(std::string_view event, std::string json)> emit;
    };

    FiveToneDecoder(const app::SettingsStore& settings, long long sample_rate, Hooks hooks, double start_time);

    // The rate of the frames from now on; a change takes effect with the next
    // frame and keeps the digits heard so far.
    void set_sample_rate(long long sample_rate);
    long long sample_rate() const { return sample_rate_; }

    void process_fivetone_audio_from_data(std::span<const float> frame, double level, double now);
    void process_fivetone_audio_from_data(std::span<const std::int16_t> frame, double level, double now);
    void process_fivetone_chunk(std::span<const float> piece, double level, double now);

    const FiveToneDigits& fivetone_buffer() const { return buffer_; }
    const FiveToneDigits& fivetone_prev_buffer() const { return prev_buffer_; }
    double fivetone_last_tone_time() const { return last_tone_time_; }

private:
    void push(int digit);
    // A plan tone heard: pushed unless it is the newest digit already.
    void accept(const FiveTonePlan& plan, int digit, double now);
    // Empties the digits when no tone has been heard for 0.5 s.
    void clear_after_timeout(double now);
    void examine_buffer(double now);
    // Forgets the audio kept for measuring a tone over several pieces, and
    // the samples waiting to make a whole piece with the next frame.
    void break_stream();
    // Forgets the audio kept for measuring a tone over several pieces.
    void forget_run();

    const app::SettingsStore& settings_;
    long long sample_rate_;
    int piece_length_;
    Hooks hooks_;
    FiveTonePieceMeter meter_;
    FiveToneRunMeter run_meter_;
    FiveToneDigits buffer_;
    FiveToneDigits prev_buffer_;
    double last_tone_time_;
    // A strong piece matched no plan tone and nothing has been pushed for it
    // yet: a piece across a tone boundary reads between the two tones.
    bool unmatched_pending_ = false;
    std::vector<float> scratch_;
    // Pieces run on from one frame to the next: the samples of the frame's end
    // that do not yet make a whole piece wait here for the next frame.
    std::vector<float> carry_;
    // The latest pieces measured, oldest first, back to back: a tone too weak
    // for the strength test in one piece is measured again over all the
    // consecutive pieces that read it.
    std::vector<float> recent_;
    double last_frame_time_ = 0.0;
    int run_digit_ = -1;      // the plan digit the latest pieces read, -1 none
    int run_pieces_ = 0;      // how many pieces in a row read it
    bool run_heard_ = false;  // the run has passed the strength test
};

// True when the tone table holds any five-tone set, active or not.
bool has_fivetone_groups(const ToneTableWalk& walk);

// The first active five-tone set whose code equals `processed` exactly: a copy
// with `alert_time` = now and `Active` true, to be alerted. The caller
// announces the match.
std::optional<app::ToneRecord> check_fivetone_sets(const ToneTableWalk& walk, const FiveToneDigits& buffer,
                                                   const std::string& processed, double now);

// The detection loop's five-tone step wired to the process: the decoder, the
// tone table and the alert hand-off. Lives on the detection loop's thread.
class FiveTone {
public:
    // Logs the message and starts handle_tone_detection with the record on its own thread.
    using Announce = std::function<void(std::string message, app::ToneRecord record)>;

    FiveTone(app::Runtime& runtime, ToneTableWalk walk, Announce announce);
    FiveTone(const FiveTone&) = delete;
    FiveTone& operator=(const FiveTone&) = delete;

    bool has_fivetone_groups() const { return detect::has_fivetone_groups(walk_); }
    // `sample_rate`: the rate of this frame.
    void process_fivetone_audio_from_data(std::span<const float> frame, double level,
                                          long long sample_rate);

    FiveToneDecoder& decoder() { return decoder_; }

    // Plugs this decoder into the detection loop's five-tone step.
    void wire(DetectionHooks& hooks);

private:
    app::Runtime& runtime_;
    ToneTableWalk walk_;
    Announce announce_;
    FiveToneDecoder decoder_;
};

}  // namespace hk::detect
