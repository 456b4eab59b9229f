// libFuzzer target for the INI reader and writer shared by the settings and
// tone-set files: any text either fails to parse with IniError or parses, and
// what the writer makes of it parses again to the same content.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    hk::util::IniFile ini;
    try {
        ini = hk::util::IniFile::parse(text);
    } catch (const hk::util::IniError&) {
        return 0;
    }
    for (const auto& section : ini.sections()) {
        for (const auto& key : ini.keys(section)) {
            try {
                ini.get(section, key);
            } catch (const hk::util::IniError&) {
            }
        }
    }
    auto again = hk::util::IniFile::parse(ini.to_string());
    if (!again.same_content(ini)) __builtin_trap();
    return 0;
}
