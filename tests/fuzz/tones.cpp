// libFuzzer target for the tone-set reader: a tone-set file of any content
// gives tone records or a refusal, never a crash or undefined behaviour.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/log.h"
#include "app/tones.h"
#include "util/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        hk::app::program_log().set_sinks({});
        hk::app::program_log().set_level(hk::app::LogLevel::Critical);
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto file = hk::util::IniFile::parse(text);
        for (long long rate : {8000LL, 11025LL}) {
            for (const auto& section : file.sections()) {
                try {
                    auto record = hk::app::build_tone_record(file, section, rate);
                    (void)record;
                } catch (const std::runtime_error&) {
                    // a refused section
                }
            }
        }
    } catch (const hk::util::IniError&) {
    }
    return 0;
}
