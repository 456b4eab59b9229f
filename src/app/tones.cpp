/*
 * Turns the tone-set file into tone records and publishes them to the runtime's tone table; the
 * file is downloaded when remote.cfg allows it, otherwise read from tones.cfg. readtones drives
 * the path: readtonefile picks a source under file_mutex_, the parsed content is compared with the
 * last applied content, and apply waits for alerts to clear, builds every record with
 * build_tone_record and swaps them in through replace_keeping_active. The previous content and the
 * HTTP proxy are shared state under state_mutex_. Each record's frame pattern is measured in
 * frames of get_optimal_chunk_size samples and capped at DETECTION_BUFFER_SIZE.
 */
#include "app/tones.h"

#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "app/log.h"
#include "util/base64.h"
#include "util/des.h"
#include "util/text.h"

namespace hk::app {

namespace {

// Lowest frequency a pattern frame carries: zero or negative tones are raised to it, and gap
// frames are filled with it.
constexpr double kWildcard = 0.001;
// apply polls at 0.25 s steps for up to 120 s, so about 480 checks before it gives up.
constexpr double kAlertWaitSeconds = 120.0;
constexpr double kAlertPollSeconds = 0.25;
constexpr const char* kDefaultEmailText = "[d] Page Received at [t]";

std::string now_text(double now) { return util::format_local_time(now, "%H:%M:%S on %m/%d/%y"); }

// Either returns usable text or throws, when the file cannot be opened or its bytes are not valid
// UTF-8.
std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open '" + path.filename().string() + "'");
    }
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // As Python reads text: a file that is not UTF-8 is not readable as text.
    if (!util::is_valid_utf8(text)) {
        throw std::runtime_error("'" + path.filename().string() + "' is not UTF-8 text");
    }
    return text;
}

// Truncates and rewrites the file; the stream state is checked only after the flush, so any write
// failure surfaces as one exception.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.flush();
    if (!out) throw std::runtime_error("cannot write '" + path.filename().string() + "'");
}

// Section lines ("[" in the first column) that stand in the text more than once,
// in order of their first repeat.
std::vector<std::string> repeated_section_lines(std::string_view text) {
    // Lines are trimmed before counting. A line is reported once, when its count reaches exactly
    // 2, so three copies still give one warning. Indented section lines are not counted.
    std::map<std::string, int> seen;
    std::vector<std::string> repeated;
    for (const auto& raw : util::split(text, '\n')) {
        if (raw.empty() || raw[0] != '[') continue;
        std::string line = util::trim(raw);
        if (++seen[line] == 2) repeated.push_back(line);
    }
    return repeated;
}

ToneFile parse_tone_file(std::string_view text) {
    // Parse errors propagate; the section names come back in the order the parser reports them.
    util::IniFile ini = util::IniFile::parse(text);
    return {ini.sections(), std::move(ini)};
}

// libcurl write callback: appends each received block to the std::string given as WRITEDATA.
// Returning the full byte count tells libcurl the block was taken.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && util::iequals(text.substr(0, prefix.size()), prefix);
}

// Reads the keys of one section.
class SectionReader {
public:
    // Holds references only, so a reader must not outlive the IniFile or the section name it was
    // built from.
    SectionReader(const util::IniFile& ini, const std::string& section)
        : ini_(ini), section_(section) {}

    // A value with a bad "%" is unreadable: that key alone takes its default.
    std::optional<std::string> value(std::string_view key) const {
        try {
            return ini_.get_checked(section_, key);
        } catch (const util::IniInterpolationError& e) {
            LOG_WARNING("Unreadable value of '{}' in tone set [{}] - using its default: {}",
                        util::to_lower(key), section_, e.what());
            return std::nullopt;
        }
    }
    std::string text(std::string_view key, std::string fallback = {}) const {
        return value(key).value_or(std::move(fallback));
    }
    // A missing, unparsable or non-finite value gives the fallback.
    double decimal(std::string_view key, double fallback) const {
        auto v = value(key);
        if (!v) return fallback;
        auto d = util::parse_double(*v);
        return d && std::isfinite(*d) ? *d : fallback;
    }
    // Clamps after any fallback is chosen, e.g. atonelength 9 within 0.2..4 gives 4.
    double clamped(std::string_view key, double fallback, double low, double high) const {
        return std::clamp(decimal(key, fallback), low, high);
    }
    // Unlike the other getters, a missing or unparsable value throws ToneSetError, which aborts
    // the whole update in apply.
    double required(std::string_view key) const {
        auto v = value(key);
        if (!v) throw ToneSetError("No option '" + util::to_lower(key) + "' in section: '" + section_ + "'");
        auto d = util::parse_double(*v);
        if (!d) throw ToneSetError("could not convert string to float: '" + *v + "'");
        return *d;
    }
    long long integer(std::string_view key, long long fallback) const {
        auto v = value(key);
        if (!v) return fallback;
        // An unparsable integer falls back just like a missing key.
        return util::parse_int(*v).value_or(fallback);
    }
    // An address list; "None" counts as empty.
    std::string addresses(std::string_view key) const {
        std::string v = text(key);
        return v == "None" ? std::string() : v;
    }

private:
    const util::IniFile& ini_;
    const std::string& section_;
};

enum class Kind { AB, Long, Five };

// Checked in order: a name containing "long" in any case wins, then a case-sensitive "FiveTone"
// prefix, then tone_type equal to "fivetone"; anything else is an A/B set. A section named
// FiveToneLong is therefore a long tone.
Kind section_kind(const util::IniFile& ini, const std::string& section) {
    if (util::to_lower(section).find("long") != std::string::npos) return Kind::Long;
    if (section.rfind("FiveTone", 0) == 0) return Kind::Five;
    // Read with plain get, not through SectionReader, so no interpolation warning is logged here.
    if (ini.get(section, "tone_type").value_or("") == "fivetone") return Kind::Five;
    return Kind::AB;
}

// Frames for a duration: halves to the even neighbour, never negative.
long long frames_for(double seconds, double frame_seconds) {
    double n = seconds / frame_seconds;
    // Written as !(n > 0) so that NaN as well as zero and negative durations give 0 frames.
    if (!(n > 0)) return 0;
    // An absurd gap must not become an absurd allocation; the pattern is cut anyway.
    return util::round_half_even(std::min(n, 1e6));
}

void append_frames(std::vector<double>& pattern, long long count, double frequency) {
    // Frequencies below kWildcard, including 0, are stored as kWildcard.
    pattern.insert(pattern.end(), static_cast<size_t>(count), std::max(frequency, kWildcard));
}

void warn_zero(double frequency, const char* which, const std::string& description) {
    // Only an exact 0 Hz warns; negative frequencies are raised to kWildcard without a message.
    if (frequency == 0.0) {
        LOG_WARNING("Invalid {} frequency (0 Hz) for '{}' - using 0.001 Hz instead", which,
                    description);
    }
}

}  // namespace

// Example at 44100 Hz: 8820 samples, log2 about 13.11, rounded to 13, giving 8192. At 16000 Hz:
// 3200 samples, log2 about 11.64, giving 4096.
int get_optimal_chunk_size(long long sample_rate, double target_time) {
    auto samples = static_cast<long long>(static_cast<double>(sample_rate) * target_time);
    // A zero rate or a non-positive target_time lands here.
    if (samples <= 0) return 1024;
    auto exponent = util::round_half_even(std::log2(static_cast<double>(samples)));
    if (exponent < 10) return 1024;
    // Exponents below 10 were already mapped to 1024; the shift is capped at 2^30 so it cannot
    // overflow int.
    return static_cast<int>(1LL << std::min<long long>(exponent, 30));
}

double frame_time(long long sample_rate) {
    return static_cast<double>(get_optimal_chunk_size(sample_rate)) /
           static_cast<double>(sample_rate);
}

// Example: "Fire.Dept - 123" with id "123" becomes "Fire_Dept - 123", then loses " - 123", giving
// "Fire_Dept". The id is removed only after the separators are replaced.
std::string clean_description(std::string_view text, std::string_view zel_tone_id) {
    static constexpr std::string_view kSeparators = ".!,;:$%^&*|()?/\\<>";
    std::string out(text);
    for (char& c : out) {
        if (kSeparators.find(c) != std::string_view::npos) {
            c = '_';
        } else if (c == '\t' || c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    if (!zel_tone_id.empty()) out = util::replace_all(out, " - " + std::string(zel_tone_id), "");
    return out;
}

ToneRecord build_tone_record(const util::IniFile& ini, const std::string& section,
                             long long sample_rate) {
    SectionReader in(ini, section);
    ToneRecord r;
    r.zelToneId = in.text("zel_tone_id");
    r.zelSubscriberId = in.text("zel_subscriber_id");
    // zelToneId is read first because cleaning the description removes it.
    r.description = clean_description(in.text("description"), r.zelToneId);

    const int optimal_chunk = get_optimal_chunk_size(sample_rate);
    // Same value frame_time returns, about 0.1858 s at 44100 Hz.
    const double chunk_time = static_cast<double>(optimal_chunk) / static_cast<double>(sample_rate);
    LOG_DEBUG("ToneArray generation using {:.3f}s per chunk ({} samples) for {}Hz sample rate",
              chunk_time, optimal_chunk, sample_rate);

    switch (section_kind(ini, section)) {
        case Kind::Long:
            r.toneType = "longTone";
            r.longTone = in.required("longtone");
            // Default 6 s, kept within 0.2..8; 6 s at 44100 Hz is 32.3 frames, giving 32.
            r.longToneLength = in.clamped("longtonelength", 6.0, 0.2, 8.0);
            warn_zero(r.longTone, "long tone", r.description);
            append_frames(r.toneArray, frames_for(r.longToneLength, chunk_time), r.longTone);
            break;
        case Kind::Five:
            r.toneType = "fivetone";
            // Five-tone sets get no frame pattern; toneArray stays empty.
            r.code = in.text("code");
            LOG_INFO("Five-tone set '{}' configured with code: {}", r.description, r.code);
            break;
        case Kind::AB:
            r.toneType = "abTone";
            r.Atone = in.required("atone");
            r.Btone = in.required("btone");
            r.AtoneLength = in.clamped("atonelength", 0.6, 0.2, 4.0);
            // The gap is not clamped: a negative gap gives 0 frames, and a huge one is bounded by
            // frames_for and the cap below.
            r.gapLength = in.decimal("gaplength", 0.0);
            r.BtoneLength = in.clamped("btonelength", 0.6, 0.2, 4.0);
            warn_zero(r.Atone, "A-tone", r.description);
            warn_zero(r.Btone, "B-tone", r.description);
            // Pattern order is A, gap, B. At 44100 Hz the defaults give 3 + 0 + 3 = 6 frames.
            append_frames(r.toneArray, frames_for(r.AtoneLength, chunk_time), r.Atone);
            append_frames(r.toneArray, frames_for(r.gapLength, chunk_time), kWildcard);
            append_frames(r.toneArray, frames_for(r.BtoneLength, chunk_time), r.Btone);
            break;
    }
    // Keeps the first 50 frames. Two 4 s tones with a 2 s gap at 44100 Hz give 22 + 11 + 22 = 55,
    // so the B-tone loses its last 5 frames.
    if (r.toneArray.size() > static_cast<size_t>(DETECTION_BUFFER_SIZE)) {
        LOG_WARNING(
            "Tone set '{}' has pattern length {}; capping at {} to match detection buffer. Very "
            "long tones may not detect reliably.",
            r.description, r.toneArray.size(), DETECTION_BUFFER_SIZE);
        r.toneArray.resize(DETECTION_BUFFER_SIZE);
    }

    auto exclude_from = in.value("exclude_from");
    auto exclude_to = in.value("exclude_to");
    // Set only when both keys are present; an empty value becomes "00:00", which the mailer reads
    // as no exclusion window.
    if (exclude_from && exclude_to) {
        r.excludeFrom = exclude_from->empty() ? "00:00" : *exclude_from;
        r.excludeTo = exclude_to->empty() ? "00:00" : *exclude_to;
    }
    // At least 5 s; a missing key gives -1, which becomes 5.
    r.ignoreAfter = std::max(in.decimal("ignore_after", -1.0), 5.0);
    r.alertCommand = in.text("alert_command");
    r.postEmailCommand = in.text("post_email_command");
    r.playbackDuringRecord = in.integer("playback_during_record", 0);
    r.recordDelay = in.decimal("record_delay", 0.0);
    // The default applies only when email_body is missing or unreadable; an explicitly empty body
    // stays empty. An empty subject, by contrast, is replaced.
    r.emailBody = in.text("email_body", kDefaultEmailText);
    r.emailSubject = in.text("email_subject");
    if (r.emailSubject.empty()) r.emailSubject = kDefaultEmailText;
    r.recordSeconds = in.clamped("record_seconds", 15.0, 1.0, 180.0);
    r.toneTolerance = in.clamped("tone_tolerance", 0.02, 0.01, 0.1);
    r.releaseTime = in.clamped("release_time", 0.0, 0.0, 15.0);
    r.mp3Emails = in.addresses("mp3_emails");
    std::string amr = in.addresses("amr_emails");
    // AMR recipients are appended to the MP3 list, so both receive the recording mail.
    if (!amr.empty()) r.mp3Emails += "," + amr;
    r.textEmails = in.text("text_emails");
    r.textEmailSend = in.text("text_email_send", "before record");
    // Any other value, in any spelling, falls back to "before record".
    if (r.textEmailSend != "before record" && r.textEmailSend != "after record" &&
        r.textEmailSend != "both") {
        r.textEmailSend = "before record";
    }
    r.excludeEmails = in.text("exclude_emails");
    // replace_keeping_active may override this with the Active of an existing entry of the same
    // description.
    r.Active = true;
    return r;
}

Tones::Tones(Runtime& rt, std::filesystem::path dir) : rt_(rt), dir_(std::move(dir)) {}

std::string Tones::fetch(const std::string& url) {
    // The proxy is copied under state_mutex_ because read_remote may set it from another thread.
    std::string proxy;
    {
        std::scoped_lock lock(state_mutex_);
        proxy = http_proxy_;
    }
    // The handle is released by curl_easy_cleanup on every path, including the throws below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("cannot create HTTP client");
    std::string body;
    char error[CURL_ERROR_SIZE] = "";
    // 5.0 s gives 5000 ms for the whole transfer.
    auto timeout_ms = static_cast<long>(fetch_timeout_seconds * 1000.0);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Stops libcurl from using signals for timeouts, which a multi-threaded program requires.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Up to 10 redirects are followed, each limited to http and https by the protocol options
    // below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    // A tone-set file can carry shell commands: HTTPS peers are verified
    // against the system's trust store, and nothing else is accepted.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (!proxy.empty() && starts_with_ci(url, "http://")) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(c);
    // Prefers the error buffer's detail over the generic text for the code.
    if (rc != CURLE_OK) throw std::runtime_error(error[0] ? error : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // An error page is no tone-set file; the local one is used instead.
    if (status >= 400) throw std::runtime_error("HTTP status " + std::to_string(status));
    return body;
}

// fallback reports whether the caller may still try tones.cfg: it stays true through the download
// and the reading of temp, and turns false once remote text is in hand.
std::optional<ToneFile> Tones::read_remote(bool& fallback) {
    fallback = true;
    std::string text;
    try {
        util::IniFile remote = util::IniFile::load(dir_ / "remote.cfg");
        auto sections = remote.sections();
        // Only the first section of remote.cfg is used.
        if (sections.empty()) throw std::runtime_error("remote.cfg has no section");
        const std::string& first = sections.front();
        auto url = remote.get_checked(first, "URL");
        if (!url) throw std::runtime_error("No option 'url' in section: '" + first + "'");
        std::string proxy = remote.get_checked(first, "Proxy").value_or("");
        std::string key = remote.get_checked(first, "key").value_or("");
        // Once set, the proxy persists; a later remote.cfg with no Proxy does not clear it.
        if (!proxy.empty()) {
            std::scoped_lock lock(state_mutex_);
            http_proxy_ = proxy;
        }
        std::string bytes = fetch(*url);
        // The raw download is written first, so temp holds it even when decryption fails and
        // reading continues with those bytes.
        write_bytes(dir_ / "temp", bytes);
        if (!key.empty()) {
            try {
                std::string plain = util::des_ecb_decrypt(key, bytes);
                // Every NUL byte is removed from the plaintext, wherever it stands.
                plain.erase(std::remove(plain.begin(), plain.end(), '\0'), plain.end());
                write_bytes(dir_ / "temp", plain);
            } catch (const std::exception& e) {
                // The message names the fault, never the key.
                LOG_EXCEPTION("Exception occurred", e);
            }
        }
        text = read_text_file(dir_ / "temp");
    } catch (const std::exception& e) {
        LOG_DEBUG("No remote tone info: {}", e.what());
        return std::nullopt;
    }
    // From here on a failure returns nullopt with fallback false, so readtonefile does not try the
    // local file.
    fallback = false;
    for (const auto& line : repeated_section_lines(text)) {
        LOG_WARNING(
            "tones.cfg warning -  {} found more than once in tones.cfg.  Please fix tones.cfg file",
            line);
    }
    ToneFile file;
    try {
        file = parse_tone_file(text);
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in readtonefile", e);
        return std::nullopt;
    }
    std::filesystem::path tones = dir_ / "tones.cfg";
    // The delete failure is only logged; the rename is still attempted.
    if (::unlink(tones.c_str()) != 0) {
        LOG_EXCEPTION("Exception occurred",
                      std::system_error(errno, std::generic_category(), "cannot delete tones.cfg"));
        LOG_WARNING(
            "could note delete tones.cfg - insufficient permissions, in use, or it may not have "
            "existed");
    }
    try {
        // A failed rename is logged, yet the parsed remote file is still returned and applied.
        std::filesystem::rename(dir_ / "temp", tones);
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Exception occurred", e);
    }
    LOG_INFO("Successfully retrieved remote tone info at {}", now_text(rt_.clock.now()));
    return file;
}

// Any read, UTF-8 or parse failure yields nullopt after logging.
std::optional<ToneFile> Tones::read_local() {
    try {
        std::string text = read_text_file(dir_ / "tones.cfg");
        for (const auto& line : repeated_section_lines(text)) {
            LOG_WARNING(
                "tones.cfg warning - {} found more than once in tones.cfg.  Please fix tones.cfg "
                "file",
                line);
        }
        ToneFile file = parse_tone_file(text);
        LOG_INFO("Successfully retrieved local tone info at {}", now_text(rt_.clock.now()));
        return file;
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in readtonefile", e);
        return std::nullopt;
    }
}

// Holding file_mutex_ over both paths also keeps tones.cfg from being replaced while it is read
// locally.
std::optional<ToneFile> Tones::readtonefile() {
    // Refreshes from several threads would otherwise share the one file temp.
    std::scoped_lock lock(file_mutex_);
    if (use_remote) {
        bool fallback = true;
        auto remote = read_remote(fallback);
        // A remote nullopt with fallback false is returned as is, not retried locally.
        if (!fallback) return remote;
    }
    return read_local();
}

void Tones::readtones() {
    auto file = readtonefile();
    if (!file) {
        LOG_EXCEPTION("Error in update_tone_config",
                      std::runtime_error("no usable tone-set file was read"));
        return;
    }
    bool unchanged;
    {
        std::scoped_lock lock(state_mutex_);
        // No previous content means the file counts as changed.
        unchanged = toneconfig_prev_ && toneconfig_prev_->same_content(file->content);
    }
    if (unchanged) {
        LOG_DEBUG("tone config is unchanged");
    } else if (!apply(*file)) {
        return;
    }
    // The content is recorded both when unchanged and after a successful apply. A failed apply
    // leaves the old content, so the next refresh tries again.
    std::scoped_lock lock(state_mutex_);
    toneconfig_prev_ = std::move(file->content);
}

bool Tones::apply(const ToneFile& file) {
    LOG_INFO("tone config has changed & will now be updated");
    // An unset hook counts as no active alert.
    auto empty = [this] { return !alert_list_empty || alert_list_empty(); };
    if (!empty()) {
        LOG_INFO("an alert is active - waiting to update tone config at {}",
                 util::format_decimal(rt_.clock.now()));
    }
    // Polled without any lock, so detection and the alerts go on meanwhile.
    const double wait_start = rt_.clock.now();
    // The timeout is measured from the first check; on timeout the table and the recorded content
    // stay as they were.
    while (!empty()) {
        if (rt_.clock.now() - wait_start >= kAlertWaitSeconds) {
            LOG_WARNING(
                "timed out at {} trying to update tones due to active alerts - will try again at "
                "next update interval",
                util::format_decimal(rt_.clock.now()));
            return false;
        }
        rt_.clock.sleep(kAlertPollSeconds);
    }
    LOG_INFO("no alerts active - updating tone config at {}", util::format_decimal(rt_.clock.now()));

    // Built entirely outside the lock; only the swap takes it.
    const long long rate = rt_.settings.get()->audio_sample_rate;
    std::vector<ToneRecord> records;
    bool duplicate = false;
    try {
        for (const auto& section : file.sections) {
            ToneRecord r = build_tone_record(file.content, section, rate);
            // Descriptions are compared after cleaning, so sections that differ only in separators
            // collide.
            auto it = std::find_if(records.begin(), records.end(), [&](const ToneRecord& o) {
                return o.description == r.description;
            });
            if (it == records.end()) {
                records.push_back(std::move(r));
            } else {
                *it = std::move(r);
                duplicate = true;
            }
        }
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in update_tone_config", e);
        return false;
    }
    std::size_t count = rt_.tone_table.replace_keeping_active(std::move(records));
    LOG_INFO("Updated ToneConfigDict with {} tone sets", count);
    if (duplicate) {
        LOG_WARNING(
            "tones.cfg warning - One or more duplicate Descriptions was found in tones.cfg.  Please "
            "fix tones.cfg file and ensure each tone set has a different Description");
    }
    return true;
}

void Tones::updatetones() {
    // The Zel path runs only with a non-empty API key and a wired hook; otherwise the file is read
    // directly.
    if (!rt_.settings.get()->zel_api_key.empty() && zel_updatetones) {
        zel_updatetones();
    } else {
        readtones();
    }
}

void Tones::reset_tones(double delay, const std::string& description) {
    // Blocks the calling thread for the delay before reactivating.
    wait_sec(delay);
    LOG_INFO("Adding {} detection back to active after {} second delay", description,
             util::format_decimal(delay));
    // Matched on the description as it is now in the table, so a renamed or removed set is not
    // reactivated.
    if (rt_.tone_table.set_active(description, true)) {
        LOG_DEBUG("Successfully reactivated tone detection for '{}'", description);
    } else {
        LOG_WARNING(
            "Cannot reactivate '{}' - not found in current configuration (may have been renamed or "
            "removed)",
            description);
    }
}

void Tones::wait_sec(double seconds) { rt_.clock.sleep(seconds); }

}  // namespace hk::app
