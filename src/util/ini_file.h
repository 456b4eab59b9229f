#pragma once

// INI files as the settings, tone-set, remote and redundancy files use them:
// case-insensitive keys, "=" or ":", whole-line comments, continuation lines,
// "%%" and "%(name)s" interpolation and a DEFAULT section.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hk::util {

// The file as a whole cannot be used (duplicate section or key, entry before the
// first section, a line of no known kind, unreadable file).
class IniError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value whose "%" is neither "%%" nor a resolvable "%(name)s".
class IniInterpolationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IniFile {
public:
    static constexpr std::string_view kDefaultSection = "DEFAULT";

    static IniFile parse(std::string_view text);
    static IniFile load(const std::filesystem::path& path);

    // Ordinary sections in file order (DEFAULT is not one of them).
    std::vector<std::string> sections() const;
    bool has_section(std::string_view section) const;

    // The section's own keys in order, then DEFAULT's keys it lacks.
    std::vector<std::string> keys(std::string_view section) const;

    // Stored text of a key (DEFAULT as fallback), without interpolation.
    std::optional<std::string> raw(std::string_view section, std::string_view key) const;

    // Interpolated value; throws IniInterpolationError for a bad "%".
    std::optional<std::string> get_checked(std::string_view section, std::string_view key) const;

    // Interpolated value, or nothing when missing or unreadable.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

    // Sets a key of an existing section; a lone "%" or a missing section throws
    // IniError and changes nothing.
    void set(std::string_view section, std::string_view key, std::string value);
    void add_section(std::string_view section);
    bool remove_section(std::string_view section);

    // The written layout: DEFAULT first when it has keys, " = " between key and
    // value, continuation lines with a tab, a blank line after each section.
    std::string to_string() const;

    // True when both files hold the same sections with the same interpolated
    // values, whatever their order.
    bool same_content(const IniFile& other) const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;  // lower-case keys, raw values
        const std::string* find(std::string_view key) const;
    };

    const Section* find_section(std::string_view name) const;
    Section* find_section(std::string_view name);
    std::string interpolate(const Section* section, const std::string& value, int depth) const;

    Section defaults_{std::string(kDefaultSection), {}};
    std::vector<Section> sections_;
};

std::string to_lower(std::string_view text);

}  // namespace hk::util
