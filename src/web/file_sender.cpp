/*
 * Turns an HTTP Range header into one inclusive byte span of a file whose size is known. Each
 * offset is read by a strict digit-only parser. Any header it cannot read falls back to Whole, so
 * the file is sent complete.
 */
#include "web/file_sender.h"

#include "util/text.h"

namespace hk::web {

namespace {

std::optional<std::uint64_t> parse_offset(std::string_view text) {
    // At most 19 digits keeps v*10+digit below 2^64, since 10^19-1 fits in uint64 and no overflow
    // check is needed.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::uint64_t size) {
    std::string h = util::trim(header);
    constexpr std::string_view kUnit = "bytes=";
    if (h.compare(0, kUnit.size(), kUnit) != 0) return {};
    std::string spec = util::trim(std::string_view(h).substr(kUnit.size()));
    // A comma means several ranges, which are not served; the whole file is sent instead.
    if (spec.find(',') != std::string::npos) return {};
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return {};
    std::string first_text = util::trim(std::string_view(spec).substr(0, dash));
    std::string last_text = util::trim(std::string_view(spec).substr(dash + 1));

    ByteRange r;
    if (first_text.empty()) {  // suffix: the last n bytes
        auto n = parse_offset(last_text);
        if (!n) return {};
        if (*n == 0 || size == 0) return {ByteRange::Kind::Unsatisfiable};
        // For a file of 1000 bytes, "bytes=-200" gives 800..999, and "bytes=-5000" is clamped to
        // 0..999.
        r.first = *n >= size ? 0 : size - *n;
        r.last = size - 1;
    } else {
        auto first = parse_offset(first_text);
        if (!first) return {};
        std::optional<std::uint64_t> last;
        if (!last_text.empty()) {
            last = parse_offset(last_text);
            if (!last || *last < *first) return {};
        }
        // For a file of 1000 bytes, "bytes=1000-" is Unsatisfiable, while "bytes=5-3" was already
        // dropped to Whole above.
        if (*first >= size) return {ByteRange::Kind::Unsatisfiable};
        r.first = *first;
        // For a file of 1000 bytes, "bytes=900-2000" is clamped to 900..999, and "bytes=900-" also
        // gives 900..999.
        r.last = last && *last < size ? *last : size - 1;
    }
    r.kind = ByteRange::Kind::Partial;
    return r;
}

}  // namespace hk::web
