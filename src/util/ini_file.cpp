/*
 * Parses INI text into a DEFAULT section plus ordinary sections, each a list of lower-cased keys
 * with raw values, and serves lookups, interpolated reads, edits and serialisation on that model.
 * parse reads the lines once, tracking the current section and the entry whose value may still
 * continue on deeper-indented lines; finish_value joins those lines before anything else is
 * parsed. Reads go through raw for the stored text, with DEFAULT as fallback, and then through
 * interpolate, which resolves "%%" and "%(name)s" recursively against the reading section and
 * DEFAULT. set applies the same "%" syntax rules as interpolate before storing, and to_string
 * writes a layout that parse reads back.
 */
#include "util/ini_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace hk::util {

namespace {

// Nesting limit for "%(name)s" references. get_checked starts at depth 1 and each reference adds
// one, so depth 11 throws; a self-reference such as "a = %(a)s" therefore fails instead of
// recursing forever.
constexpr int kMaxInterpolationDepth = 10;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Returns a view into the caller's buffer rather than a copy, so that text must outlive the
// result.
std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// LF, CR and CRLF each end a line, and CRLF counts as a single break. A final break adds no empty
// line: "a\r\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

// Checks the "%" syntax of a value as a write would store it.
void check_settable(std::string_view value) {
    // Accepts "%%" and "%(name)s" with a non-empty name; anything else throws IniError with the
    // offset of the '%'. For example "50%" fails at position 2, and "%(x)" fails because the 's'
    // is missing.
    size_t pos = 0;
    while ((pos = value.find('%', pos)) != std::string_view::npos) {
        if (pos + 1 < value.size() && value[pos + 1] == '%') {
            pos += 2;
            continue;
        }
        if (pos + 1 < value.size() && value[pos + 1] == '(') {
            size_t close = value.find(')', pos + 2);
            if (close != std::string_view::npos && close > pos + 2 && close + 1 < value.size() &&
                value[close + 1] == 's') {
                pos = close + 2;
                continue;
            }
        }
        throw IniError("invalid interpolation syntax in '" + std::string(value) + "' at position " +
                       std::to_string(pos));
    }
}

}  // namespace

// The cast to unsigned char keeps std::tolower away from negative char values, which it does not
// accept.
std::string to_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Linear exact match. The key must already be lower-case, because entries store only lower-cased
// keys.
const std::string* IniFile::Section::find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Keys are lower-cased and must be unique within a section. Section names are case-sensitive and
// must be unique, but DEFAULT may appear several times; all of its headers feed defaults_, so a
// key repeated under them still counts as a duplicate.
IniFile IniFile::parse(std::string_view text) {
    IniFile ini;
    Section* current = nullptr;
    std::string* value = nullptr;           // value of the entry being continued
    std::vector<std::string> value_lines;   // its lines, joined at the end
    // Indentation of the line that started the current entry; only lines indented deeper continue
    // its value.
    size_t indent_level = 0;
    std::set<std::string> seen_sections;
    std::set<std::pair<std::string, std::string>> seen_keys;

    // Joins the collected lines with '\n' and removes trailing whitespace, which drops blank lines
    // gathered at the end. The first line is the text after the separator and may be empty: "key
    // =" followed by "  x" gives "\nx".
    auto finish_value = [&] {
        if (!value) return;
        std::string joined;
        for (size_t i = 0; i < value_lines.size(); ++i) {
            if (i) joined += '\n';
            joined += value_lines[i];
        }
        while (!joined.empty() && is_space(joined.back())) joined.pop_back();
        *value = std::move(joined);
        value = nullptr;
        value_lines.clear();
    };

    int lineno = 0;
    for (std::string_view line : split_lines(text)) {
        ++lineno;
        std::string_view stripped = strip(line);
        bool comment = !stripped.empty() && (stripped.front() == '#' || stripped.front() == ';');
        if (comment || stripped.empty()) {
            // Blank lines inside a value belong to it; comment lines do not.
            if (!comment && value) value_lines.emplace_back();
            continue;
        }
        // Counted in characters on the unstripped line, so a tab and a space each count as one.
        size_t indent = 0;
        while (indent < line.size() && is_space(line[indent])) ++indent;
        // A deeper line only continues a value while one is pending; after a section header it is
        // parsed as a new entry.
        if (current && value && indent > indent_level) {
            value_lines.emplace_back(stripped);
            continue;
        }
        // Any non-continuation line ends the pending value first. This also keeps value null
        // before the push_back below can move sections_.
        finish_value();
        // Continuations are measured against the entry's own key line: a key at indent 2 needs
        // continuation lines at indent 3 or more.
        indent_level = indent;
        if (stripped.front() == '[') {
            // rfind lets the name contain ']'. "[]" fails the close > 1 test and, like a '[' line
            // with no ']', falls through to key parsing.
            size_t close = stripped.rfind(']');
            if (close != std::string_view::npos && close > 1) {
                std::string name(stripped.substr(1, close - 1));
                // The comparison is exact, so "[default]" becomes an ordinary section.
                if (name == kDefaultSection) {
                    current = &ini.defaults_;
                } else {
                    if (!seen_sections.insert(name).second) {
                        throw IniError("section '" + name + "' already exists (line " +
                                       std::to_string(lineno) + ")");
                    }
                    ini.sections_.push_back(Section{name, {}});
                    current = &ini.sections_.back();
                }
                continue;
            }
        }
        if (!current) {
            throw IniError("file contains no section headers (line " + std::to_string(lineno) + ")");
        }
        size_t sep = stripped.find_first_of("=:");
        std::string_view key = sep == std::string_view::npos ? std::string_view{}
                                                             : strip(stripped.substr(0, sep));
        // A line with no separator, or with nothing before it, is rejected and quoted whole.
        if (key.empty()) {
            throw IniError("parsing error at line " + std::to_string(lineno) + ": '" +
                           std::string(line) + "'");
        }
        std::string lower = to_lower(key);
        // Duplicates are detected after lower-casing, so "Port" and "port" in one section collide.
        if (!seen_keys.emplace(current->name, lower).second) {
            throw IniError("option '" + lower + "' in section '" + current->name +
                           "' already exists (line " + std::to_string(lineno) + ")");
        }
        current->entries.emplace_back(lower, std::string{});
        // This points into entries.back(). It stays valid because entries only grows when the next
        // key is added, and finish_value clears the pointer before that.
        value = &current->entries.back().second;
        value_lines.emplace_back(strip(stripped.substr(sep + 1)));
    }
    // Flushes the last entry; without this call its value would stay empty.
    finish_value();
    return ini;
}

// Reads in binary mode so CR bytes reach split_lines unchanged. An unopenable file or a read error
// throws IniError.
IniFile IniFile::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw IniError("cannot read '" + path.string() + "'");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw IniError("cannot read '" + path.string() + "'");
    return parse(text.str());
}

// "DEFAULT" maps to defaults_; any other name returns the first section with exactly that name.
const IniFile::Section* IniFile::find_section(std::string_view name) const {
    if (name == kDefaultSection) return &defaults_;
    for (const auto& s : sections_) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

IniFile::Section* IniFile::find_section(std::string_view name) {
    return const_cast<Section*>(std::as_const(*this).find_section(name));
}

std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> names;
    for (const auto& s : sections_) names.push_back(s.name);
    return names;
}

// DEFAULT always exists internally but is never reported as a section.
bool IniFile::has_section(std::string_view section) const {
    return section != kDefaultSection && find_section(section) != nullptr;
}

// For DEFAULT itself only its own keys are returned; an unknown section gives an empty list.
std::vector<std::string> IniFile::keys(std::string_view section) const {
    std::vector<std::string> out;
    const Section* s = find_section(section);
    if (!s) return out;
    for (const auto& [k, v] : s->entries) out.push_back(k);
    if (s != &defaults_) {
        for (const auto& [k, v] : defaults_.entries) {
            if (!s->find(k)) out.push_back(k);
        }
    }
    return out;
}

// The section must exist even when DEFAULT holds the key. The key is matched case-insensitively by
// lower-casing it.
std::optional<std::string> IniFile::raw(std::string_view section, std::string_view key) const {
    const Section* s = find_section(section);
    if (!s) return std::nullopt;
    std::string lower = to_lower(key);
    if (const std::string* v = s->find(lower)) return *v;
    if (const std::string* v = defaults_.find(lower)) return *v;
    return std::nullopt;
}

// References are always looked up in the section that started the read, then in DEFAULT, at every
// depth. With DEFAULT "dir = %(base)s/x" and [s] "base = /a", get("s","dir") returns "/a/x".
std::string IniFile::interpolate(const Section* section, const std::string& value,
                                 int depth) const {
    if (depth > kMaxInterpolationDepth) {
        throw IniInterpolationError("interpolation too deep in '" + value + "'");
    }
    std::string out;
    size_t pos = 0;
    while (pos < value.size()) {
        size_t pct = value.find('%', pos);
        if (pct == std::string::npos) {
            out.append(value, pos, std::string::npos);
            break;
        }
        out.append(value, pos, pct - pos);
        if (pct + 1 < value.size() && value[pct + 1] == '%') {
            out += '%';
            pos = pct + 2;
            continue;
        }
        if (pct + 1 < value.size() && value[pct + 1] == '(') {
            size_t close = value.find(')', pct + 2);
            if (close != std::string::npos && close > pct + 2 && close + 1 < value.size() &&
                value[close + 1] == 's') {
                // The reference name is lower-cased, so "%(Base)s" finds the key "base".
                std::string name = to_lower(std::string_view(value).substr(pct + 2, close - pct - 2));
                const std::string* ref = section->find(name);
                if (!ref) ref = defaults_.find(name);
                if (!ref) {
                    throw IniInterpolationError("bad interpolation reference '" + name + "'");
                }
                out += interpolate(section, *ref, depth + 1);
                pos = close + 2;
                continue;
            }
        }
        throw IniInterpolationError("'%' must be followed by '%' or '(' in '" + value + "'");
    }
    return out;
}

// Returns nothing when the section or key is missing. A present value whose "%" is malformed or
// unresolvable throws.
std::optional<std::string> IniFile::get_checked(std::string_view section,
                                                std::string_view key) const {
    const Section* s = find_section(section);
    if (!s) return std::nullopt;
    auto value = raw(section, key);
    if (!value) return std::nullopt;
    return interpolate(s, *value, 1);
}

// Only interpolation failures become nullopt; other exceptions still propagate.
std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
    try {
        return get_checked(section, key);
    } catch (const IniInterpolationError&) {
        return std::nullopt;
    }
}

// DEFAULT is accepted because find_section maps it. The syntax check runs before anything is
// modified, so a failure leaves the file unchanged. An existing key keeps its position; a new one
// is appended. Only the syntax of references is checked here; whether they resolve is checked only
// when the value is read.
void IniFile::set(std::string_view section, std::string_view key, std::string value) {
    Section* s = find_section(section);
    if (!s) throw IniError("no section: '" + std::string(section) + "'");
    check_settable(value);
    std::string lower = to_lower(key);
    for (auto& [k, v] : s->entries) {
        if (k == lower) {
            v = std::move(value);
            return;
        }
    }
    s->entries.emplace_back(std::move(lower), std::move(value));
}

// Names are case-sensitive; "DEFAULT" is refused because it always exists.
void IniFile::add_section(std::string_view section) {
    if (section == kDefaultSection || find_section(section)) {
        throw IniError("section '" + std::string(section) + "' already exists");
    }
    sections_.push_back(Section{std::string(section), {}});
}

// Only ordinary sections are removed; "DEFAULT" returns false, because it is not in sections_.
bool IniFile::remove_section(std::string_view section) {
    auto it = std::find_if(sections_.begin(), sections_.end(),
                           [&](const Section& s) { return s.name == section; });
    if (it == sections_.end()) return false;
    sections_.erase(it);
    return true;
}

// Keys are written in their stored lower case. Continuation lines start with a tab, so parse sees
// them indented deeper than the key at column 0; an empty line inside a value is written as a lone
// tab, which parse reads back as a blank line within the value.
std::string IniFile::to_string() const {
    std::string out;
    auto write_section = [&out](const Section& s) {
        out += '[' + s.name + "]\n";
        for (const auto& [k, v] : s.entries) {
            out += k;
            out += " = ";
            // Every line break (LF, CR or CRLF) starts a continuation line: a
            // bare CR would otherwise end the entry and begin one of its own.
            for (size_t i = 0; i < v.size(); ++i) {
                char c = v[i];
                if (c == '\r' || c == '\n') {
                    if (c == '\r' && i + 1 < v.size() && v[i + 1] == '\n') ++i;
                    out += "\n\t";
                } else {
                    out += c;
                }
            }
            out += '\n';
        }
        out += '\n';
    };
    // An empty DEFAULT is not written.
    if (!defaults_.entries.empty()) write_section(defaults_);
    for (const auto& s : sections_) write_section(s);
    return out;
}

// Both files are flattened into sorted maps, so the order of sections and keys does not matter.
// Each section's keys include DEFAULT fallbacks, so a key stored in DEFAULT can match the same
// value stored directly in a section.
bool IniFile::same_content(const IniFile& other) const {
    using Flat = std::map<std::string, std::map<std::string, std::optional<std::string>>>;
    auto flatten = [](const IniFile& f) {
        Flat flat;
        auto add = [&](const std::string& name) {
            auto& section = flat[name];
            for (const auto& key : f.keys(name)) {
                // An unreadable value compares by its stored text.
                auto value = f.get(name, key);
                // The leading "\x01" keeps an unreadable value apart from a readable one with the
                // same text. raw always has a value here, because key came from keys().
                section[key] = value ? value : std::optional<std::string>("\x01" + *f.raw(name, key));
            }
        };
        // DEFAULT is compared as its own entry as well.
        add(std::string(kDefaultSection));
        for (const auto& s : f.sections_) add(s.name);
        return flat;
    };
    return flatten(*this) == flatten(other);
}

}  // namespace hk::util
