/*
 * Checks the INI parser and writer in four tests. A table of small documents checks how get turns
 * a section and key into a value: separators, comment lines, continuation lines, percent
 * interpolation and the DEFAULT section. Further tests list documents that parse must reject with
 * IniError, then check how set and to_string lay out and order the output, and how same_content
 * compares resolved values. Every case parses its own text, so no state carries over between
 * cases.
 */
#include "util/ini_file.h"

#include <gtest/gtest.h>

namespace hk::util {
namespace {

// An expected value of nullopt means get must return no value. That covers a key that is absent
// and a value that cannot be interpolated, such as a lone percent sign or a reference to a missing
// key.
struct ValueCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    std::optional<std::string> expected;
};

class IniValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(IniValueTest, ReadsValue) {
    const auto& c = GetParam();
    auto ini = IniFile::parse(c.text);
    // Streaming c.name into the assertion labels any failure with the case that produced it.
    EXPECT_EQ(ini.get(c.section, c.key), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, IniValueTest,
    ::testing::Values(
        ValueCase{"equals", "[S]\nkey = v\n", "S", "key", "v"},
        ValueCase{"colon", "[S]\nkey: v\n", "S", "key", "v"},
        ValueCase{"first separator wins", "[S]\nkey = a:b=c\n", "S", "key", "a:b=c"},
        ValueCase{"key case-insensitive", "[S]\nEmail_Port = 25\n", "S", "EMAIL_PORT", "25"},
        ValueCase{"hash after separator is value", "[S]\nkey = a # b\n", "S", "key", "a # b"},
        ValueCase{"semicolon after separator is value", "[S]\nkey = ;x\n", "S", "key", ";x"},
        ValueCase{"comment lines skipped", "[S]\n# c\n  ; c\nkey = v\n", "S", "key", "v"},
        ValueCase{"empty value", "[S]\nkey =\n", "S", "key", ""},
        ValueCase{"continuation", "[S]\nkey = a\n  b\n\n  c\nnext = 1\n", "S", "key", "a\nb\n\nc"},
        ValueCase{"double percent", "[S]\nkey = 50%%\n", "S", "key", "50%"},
        ValueCase{"lone percent unreadable", "[S]\nkey = 50%\n", "S", "key", std::nullopt},
        ValueCase{"reference", "[S]\nbase = /x\npath = %(base)s/y\n", "S", "path", "/x/y"},
        ValueCase{"missing reference unreadable", "[S]\np = %(nope)s\n", "S", "p", std::nullopt},
        ValueCase{"default fallback", "[DEFAULT]\nk = d\n[S]\nother = 1\n", "S", "k", "d"},
        ValueCase{"section overrides default", "[DEFAULT]\nk = d\n[S]\nk = s\n", "S", "k", "s"},
        ValueCase{"reference into default", "[DEFAULT]\nb = 1\n[S]\nk = %(b)s2\n", "S", "k", "12"},
        ValueCase{"section names case-sensitive", "[S]\nk = 1\n", "s", "k", std::nullopt},
        ValueCase{"crlf lines", "[S]\r\nk = v\r\n", "S", "k", "v"}),
    [](const auto& info) {
        // A gtest parameter name may hold only letters, digits and underscores, so every other
        // character becomes '_'. For example, "first separator wins" becomes
        // "first_separator_wins".
        std::string n = info.param.name;
        for (char& c : n) {
            // The cast to unsigned char is needed because isalnum is undefined for negative char
            // values.
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return n;
    });

TEST(IniFile, UnusableFiles) {
    for (const char* text : {
             "[S]\nk = 1\n[S]\nj = 2\n",      // section twice
             "[S]\nEmail_Port = 1\nemail_port = 2\n",  // key twice, other letter case
             "k = 1\n[S]\n",                  // entry before the first section
             "[S]\njust words\n",             // neither entry nor section
             "[S]\n= value\n",                // no key
         }) {
        // Each text breaks exactly one rule, and parse must throw rather than return a partial
        // result. The second text shows that duplicate keys are found after case folding, matching
        // the case-insensitive lookup.
        EXPECT_THROW(IniFile::parse(text), IniError) << text;
    }
}

TEST(IniFile, WritesLayoutAndKeepsOrder) {
    auto ini = IniFile::parse("[B]\nx = 1\nmulti = a\n  b\n[DEFAULT]\nd = 1\n");
    ini.set("B", "New", "");
    // In the expected text, DEFAULT is written first even though it came last in the input. A
    // blank line follows each section, "New" is stored as "new", continuation lines are indented
    // with a tab, and an empty value still gets the space after '='.
    EXPECT_EQ(ini.to_string(), "[DEFAULT]\nd = 1\n\n[B]\nx = 1\nmulti = a\n\tb\nnew = \n\n");
    // set checks interpolation syntax before storing, so a lone '%' is refused. It also never
    // creates a section, so writing into "Missing" throws.
    EXPECT_THROW(ini.set("B", "bad", "50%"), IniError);
    EXPECT_THROW(ini.set("Missing", "k", "v"), IniError);
    ini.set("B", "ok", "50%% and %(x)s");
    // "%%" collapses to "%" and "%(x)s" becomes x's value "1" from the same section, giving "50%
    // and 1".
    EXPECT_EQ(ini.get("B", "ok"), "50% and 1");
    // Round trip: parsing the written text and writing it again must give identical text.
    EXPECT_EQ(IniFile::parse(ini.to_string()).to_string(), ini.to_string());
}

TEST(IniFile, SameContentIgnoresOrderButNotValues) {
    auto a = IniFile::parse("[A]\nx = 1\ny = %(x)s\n[B]\nz = 3\n");
    auto b = IniFile::parse("[B]\nz = 3\n[A]\ny = 1\nx = 1\n");
    auto c = IniFile::parse("[A]\nx = 1\ny = 2\n[B]\nz = 3\n");
    // same_content compares interpolated values, so a's "%(x)s" counts as equal to b's literal
    // "1". Section and key order do not matter, but c's differing value for y does.
    EXPECT_TRUE(a.same_content(b));
    EXPECT_FALSE(a.same_content(c));
}

}  // namespace
}  // namespace hk::util
