/*
 * Supplies the request checks and the log redaction used in front of the routes. redact_uri masks
 * secret query values by name, after percent-decoding the name. is_allowed_host normalises the
 * Host header with host_without_port and accepts IP literals, localhost names and the names from
 * own_host_names. is_same_origin reduces Origin or Referer to scheme and authority and compares
 * that with the Host the request was sent to, with default ports made explicit on both sides.
 */
#include "web/request_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "util/ini_file.h"
#include "util/text.h"

namespace hk::web {

namespace {

// Query parameters whose values are secrets.
constexpr std::array<std::string_view, 10> kSecretNames = {
    "key", "api_key",   "zel_api_key",         "hkw_api_key", "password",
    "pwd", "email_pwd", "upload_ftp_password", "token",       "secret"};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes and turns + into a space; a % without two hex digits after it stays as is.
// Example: api%5Fkey becomes api_key.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i] == '+' ? ' ' : text[i];
    }
    return out;
}

bool is_secret_name(std::string_view encoded_name) {
    // Decoding, trimming and lower-casing first means API%5FKEY and a spaced Key are caught as
    // well as key.
    std::string name = util::to_lower(util::trim(percent_decode(encoded_name)));
    return std::find(kSecretNames.begin(), kSecretNames.end(), name) != kSecretNames.end();
}

// "scheme://host[:port]/..." split into scheme and authority; nothing when it is
// no absolute http(s) address.
std::optional<std::pair<std::string, std::string>> scheme_and_authority(std::string_view url) {
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string scheme = util::to_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    return std::make_pair(scheme, util::to_lower(authority));
}

// "host:port" with the scheme's default port made explicit.
std::string with_port(const std::string& authority, const std::string& scheme) {
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    // A colon counts as a port separator only after the last ], so [::1] becomes [::1]:80 while
    // [::1]:8080 is kept.
    bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (has_port) return authority;
    return authority + (scheme == "https" ? ":443" : ":80");
}

}  // namespace

std::string redact_uri(std::string_view uri) {
    size_t q = uri.find('?');
    if (q == std::string_view::npos) return std::string(uri);
    std::string out(uri.substr(0, q + 1));
    std::string_view query = uri.substr(q + 1);
    size_t start = 0;
    // Each &-separated part is kept in order, and a part without = passes unchanged. Example:
    // /x?key=abc&n=1 becomes /x?key=***&n=1. The <= lets a trailing & keep its empty last part, so
    // a=1& stays a=1&.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view part = query.substr(start, end - start);
        size_t eq = part.find('=');
        if (eq != std::string_view::npos && is_secret_name(part.substr(0, eq))) {
            out += part.substr(0, eq + 1);
            out += "***";
        } else {
            out += part;
        }
        if (end < query.size()) out += '&';
        start = end + 1;
    }
    return out;
}

std::string host_without_port(std::string_view host_header) {
    std::string host = util::to_lower(util::trim(host_header));
    // A bracketed IPv6 literal is cut after its ], keeping the brackets; any other host is cut at
    // its first colon.
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    size_t colon = host.find(':');
    if (colon != std::string::npos) host.resize(colon);
    while (!host.empty() && host.back() == '.') host.pop_back();  // "localhost." is localhost
    return host;
}

bool is_allowed_host(const std::optional<std::string>& host_header,
                     const std::vector<std::string>& own_names) {
    if (!host_header) return true;
    // Control characters are refused before any parsing.
    if (util::has_control_character(*host_header)) return false;
    std::string host = host_without_port(*host_header);
    if (host.empty()) return false;
    if (host.front() == '[') {
        std::string inner = host.substr(1, host.size() - 2);
        unsigned char buf[16];
        // The part between the brackets must parse as an IPv6 address.
        return host.back() == ']' && inet_pton(AF_INET6, inner.c_str(), buf) == 1;
    }
    if (util::is_ipv4_address(host)) return true;
    constexpr std::string_view kLocal = ".localhost";
    // localhost and any longer name ending in .localhost are accepted; .localhost alone is not.
    if (host == "localhost" ||
        (host.size() > kLocal.size() &&
         host.compare(host.size() - kLocal.size(), kLocal.size(), kLocal) == 0)) {
        return true;
    }
    // own_names must be lower case to match, since host was lower-cased.
    return std::find(own_names.begin(), own_names.end(), host) != own_names.end();
}

bool is_same_origin(const std::optional<std::string>& origin,
                    const std::optional<std::string>& referer,
                    const std::optional<std::string>& host_header, unsigned short server_port) {
    // Referer is consulted only when there is no Origin.
    const std::optional<std::string>& source = origin ? origin : referer;
    if (!source) return true;
    auto parts = scheme_and_authority(util::trim(*source));
    if (!parts) return false;  // "null", opaque or malformed
    std::string target = host_header ? util::to_lower(util::trim(*host_header))
                                     : "127.0.0.1:" + std::to_string(server_port);
    // The page was fetched with the same scheme as this request; compare its
    // authority with an explicit port on both sides.
    return with_port(parts->second, parts->first) == with_port(target, parts->first);
}

std::vector<std::string> own_host_names() {
    std::vector<std::string> names;
    char name[256] = "";
    // name is zero-filled and gethostname gets one byte less than its size, so the result stays
    // terminated even if truncated; a failure or an empty name yields no names.
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return names;
    std::string host = util::to_lower(name);
    names.push_back(host);
    names.push_back(host + ".local");  // the machine's mDNS name
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo* info = nullptr;
    // Only the first result's canonical name is used, and it is added only when it differs from
    // the names so far.
    if (getaddrinfo(name, nullptr, &hints, &info) == 0 && info) {
        if (info->ai_canonname) {
            std::string canonical = util::to_lower(info->ai_canonname);
            if (std::find(names.begin(), names.end(), canonical) == names.end())
                names.push_back(canonical);
        }
        freeaddrinfo(info);
    }
    return names;
}

}  // namespace hk::web
