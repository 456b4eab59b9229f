/*
 * Text helpers for the rest of the program: fixed-form number formatting and parsing, trimming and
 * splitting, escaping for JSON and log lines, and IPv4 checks through inet_pton. The parsers
 * return nullopt on bad input rather than throwing.
 */
#include "util/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/ini_file.h"

namespace hk::util {

// to_chars in scientific form without a precision gives the shortest digits that read back
// exactly. For 14 it gives "1.4e+01", so digits is "14" and exponent is 1, giving "14.0". For
// 0.0033 it gives "3.3e-03", giving "0.0033". Zero gives "0.0".
std::string format_decimal(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and exponent.
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    size_t e = sci.find('e');
    int exponent = std::atoi(sci.c_str() + e + 1);
    std::string digits = sci.substr(0, e);
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    std::string out = negative ? "-" : "";
    // Fixed notation for exponents -4 to 15, otherwise scientific: 123.45 has digits "12345" and
    // exponent 2, giving "123.45".
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0." + std::string(-exponent - 1, '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            out += digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
        }
        return out;
    }
    // Scientific form: 1e-05 gives "1e-05", and 1.5e20 gives "1.5e+20".
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    // The exponent always has at least two digits, with its sign: "e+16", "e-05".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

// Accepts an optional sign followed only by digits, so " 42 " gives 42, while "4 2", "0x1A" and
// "+" give nothing. from_chars does not accept a leading '+', so it is skipped. A value outside
// long long, such as "99999999999999999999", makes from_chars fail and yields nothing.
std::optional<long long> parse_int(std::string_view text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    size_t start = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (start == t.size()) return std::nullopt;
    for (size_t i = start; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    }
    long long v = 0;
    auto res = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), v);
    if (res.ec != std::errc()) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    std::string lower = to_lower(t);
    // Any 'x' is refused up front, because strtod would read hexadecimal such as "0x10".
    if (lower.find('x') != std::string::npos) return std::nullopt;
    std::string body = (lower[0] == '+' || lower[0] == '-') ? lower.substr(1) : lower;
    // Lower-casing lets "INF", "Infinity" and "NaN" through, with the sign applied.
    if (body == "inf" || body == "infinity" || body == "nan") {
        double v = body == "nan" ? NAN : INFINITY;
        return lower[0] == '-' ? -v : v;
    }
    for (char c : body) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-')) {
            return std::nullopt;
        }
    }
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // strtod must consume the whole text: "1e" stops after "1" and is refused, while "1.5e3" gives
    // 1500.
    if (end != t.c_str() + t.size()) return std::nullopt;
    return v;
}

// No trimming is done, so " yes" gives nothing.
std::optional<bool> parse_bool(std::string_view text) {
    std::string t = to_lower(text);
    if (t == "1" || t == "yes" || t == "true" || t == "on") return true;
    if (t == "0" || t == "no" || t == "false" || t == "off") return false;
    return std::nullopt;
}

// nearbyint follows the current rounding mode; in the default round-to-nearest mode 2.5 gives 2
// and 3.5 gives 4.
long long round_half_even(double value) {
    return static_cast<long long>(std::nearbyint(value));
}

std::string trim(std::string_view text) {
    const char* ws = " \t\r\n\f\v";
    size_t b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(ws);
    return std::string(text.substr(b, e - b + 1));
}

// Always returns at least one part: "" gives {""}, "a,,b" gives {"a","","b"}, and a trailing
// separator gives an empty last part.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        parts.emplace_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

bool iequals(std::string_view a, std::string_view b) { return to_lower(a) == to_lower(b); }

// The search resumes after the inserted text, so replace_all("aa","a","aa") gives "aaaa" instead
// of looping. An empty `from` returns the text unchanged.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// floor moves fractions toward earlier times, so -0.5 becomes -1. A result that does not fit the
// 128-byte buffer gives an empty string, because strftime then returns 0.
std::string format_local_time(double epoch_seconds, const char* format) {
    std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// A backslash already in the text is copied unchanged.
std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

bool is_ipv4_address(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    in_addr addr{};
    return inet_pton(AF_INET, std::string(text).c_str(), &addr) == 1;
}

bool is_ipv4_multicast(std::string_view text) {
    if (!is_ipv4_address(text)) return false;
    in_addr addr{};
    if (inet_pton(AF_INET, std::string(text).c_str(), &addr) != 1) return false;
    return (ntohl(addr.s_addr) >> 28) == 0xE;
}

}  // namespace hk::util
