/*
 * Formats sound-library errors as "[Errno code] text" and keeps the code.
 */
#include "input/audio_backend.h"

#include <fmt/format.h>

namespace hk::input {

AudioError::AudioError(int code, const std::string& text)
    : std::runtime_error(fmt::format("[Errno {}] {}", code, text)), code_(code) {}

}  // namespace hk::input
