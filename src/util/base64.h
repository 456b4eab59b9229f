#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hk::util {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);

// Lenient decoding: characters outside the alphabet are skipped and decoding
// stops at completed padding; a wrong length or padding gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

}  // namespace hk::util
