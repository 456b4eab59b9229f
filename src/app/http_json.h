#pragma once

// JSON answers and bodies for web routes, following the interface's HTTP
// conventions. Include only where a route is built: nlohmann's header is heavy.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/route_table.h"

namespace hk::app {

using Json = nlohmann::ordered_json;

// application/json, or an application/...+json type.
bool is_json_media_type(const std::string& type);

// JSON text of a value; bytes that are not UTF-8 become U+FFFD.
std::string to_json_text(const Json& value);

HttpResponse json_response(const Json& value, int status = 200);

// An answer "encoded twice": a JSON string whose content is the JSON text of
// `value`; clients decode the string and parse it again.
HttpResponse double_encoded_response(const Json& value, int status = 200);

// A route that takes a JSON body: a body of another media type is refused with
// HTTP 415 and malformed JSON with HTTP 400, both before `handler` runs.
RouteHandler json_body_route(std::function<HttpResponse(const HttpRequest&, const Json&)> handler);

// The body parsed as JSON, or nothing when it is missing, of another media
// type or malformed; for routes that treat such a body as empty.
std::optional<Json> lenient_json_body(const HttpRequest& request);

}  // namespace hk::app
