#pragma once

// Checks every request passes before any route sees it, so that only the
// interface's own pages can drive the program: a page elsewhere in the
// operator's browser can neither post to it (cross-site requests) nor read it
// after pointing a name of its own at this machine (DNS rebinding). The
// interface has no login; these checks only keep other web sites out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hk::web {

// The request target with the values of secret query parameters ("key" and
// the like) replaced by "***", for the request log.
std::string redact_uri(std::string_view uri);

// Host header value without its port, lower case; IPv6 literals keep their brackets.
std::string host_without_port(std::string_view host_header);

// Whether a Host header names this machine: an IP literal, "localhost" (or a
// name under ".localhost"), or one of `own_names` (this machine's host names).
// A missing Host header (HTTP/1.0) is allowed.
bool is_allowed_host(const std::optional<std::string>& host_header,
                     const std::vector<std::string>& own_names);

// Whether a state-changing request comes from the interface's own pages: its
// Origin (or, without one, its Referer) names the scheme "http" and the host
// and port the request was sent to. Without either header (a program, not a
// browser page) the request is allowed; "null" and foreign origins are not.
bool is_same_origin(const std::optional<std::string>& origin,
                    const std::optional<std::string>& referer,
                    const std::optional<std::string>& host_header, unsigned short server_port);

// This machine's names: its host name, its fully qualified name when the
// resolver knows one, lower case.
std::vector<std::string> own_host_names();

}  // namespace hk::web
