#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hk::util {

// Shortest text that reads back to the same double, in the form Python's repr
// gives it: "14.0", "0.0033", "1e-05", "inf".
std::string format_decimal(double value);

// Decimal integer with an optional sign; blanks around it are allowed.
std::optional<long long> parse_int(std::string_view text);
// Decimal or exponent notation, "inf" and "nan"; no hexadecimal.
std::optional<double> parse_double(std::string_view text);
// "1", "yes", "true", "on" / "0", "no", "false", "off", any letter case.
std::optional<bool> parse_bool(std::string_view text);

// Rounds halves to the even neighbour.
long long round_half_even(double value);

std::string trim(std::string_view text);
std::vector<std::string> split(std::string_view text, char sep);
bool iequals(std::string_view a, std::string_view b);
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// True when the text holds a C0 control character or DEL (a line break among them).
bool has_control_character(std::string_view text);
// The text with every control character written as an escape ("\\r", "\\n",
// "\\x1b"), for log lines that must stay one line.
std::string escape_control(std::string_view text);

// A dotted-quad IPv4 address ("192.168.1.20"), nothing else.
bool is_ipv4_address(std::string_view text);
// An IPv4 address of the multicast range 224.0.0.0/4.
bool is_ipv4_multicast(std::string_view text);

// A JSON string literal (with quotes) for `text`.
std::string json_string(std::string_view text);

// strftime on local time of an epoch time in seconds.
std::string format_local_time(double epoch_seconds, const char* format);

}  // namespace hk::util
