/*
 * Builds JSON answers and reads JSON request bodies for web routes. Answers are compact text with
 * invalid UTF-8 replaced. json_body_route and lenient_json_body share the media-type test and the
 * non-throwing parse; one turns a bad body into an error answer, the other into an empty optional.
 */
#include "app/http_json.h"

namespace hk::app {

// E.g. "application/vnd.api+json" passes the prefix and suffix tests, while "text/json" does not.
bool is_json_media_type(const std::string& type) {
    return type == "application/json" ||
           (type.rfind("application/", 0) == 0 && type.size() > 5 &&
            type.compare(type.size() - 5, 5, "+json") == 0);
}

std::string to_json_text(const Json& value) {
    // An indent of -1 gives single-line output; ensure_ascii false leaves UTF-8 unescaped.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpResponse json_response(const Json& value, int status) {
    HttpResponse r;
    r.status = status;
    r.body = to_json_text(value);
    return r;
}

HttpResponse double_encoded_response(const Json& value, int status) {
    // E.g. {"a":1} becomes the body "{\"a\":1}".
    return json_response(Json(to_json_text(value)), status);
}

RouteHandler json_body_route(std::function<HttpResponse(const HttpRequest&, const Json&)> handler) {
    return [handler = std::move(handler)](const HttpRequest& request) {
        if (!is_json_media_type(request.media_type())) {
            return json_response({{"status", "error"}, {"message", "Content-Type must be application/json"}},
                                 415);
        }
        // With exceptions off, bad input yields a discarded value instead of throwing.
        Json body = Json::parse(request.body, nullptr, false);
        if (body.is_discarded()) {
            return json_response({{"status", "error"}, {"message", "Malformed JSON body"}}, 400);
        }
        return handler(request, body);
    };
}

std::optional<Json> lenient_json_body(const HttpRequest& request) {
    if (!is_json_media_type(request.media_type())) return std::nullopt;
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return std::nullopt;
    return body;
}

}  // namespace hk::app
