// NameRulesTest.cpp -- the tool's name rules on bytes this reader never
// produces (it always gives valid UTF-8), for builds that might: invalid
// UTF-8 is replaced visibly, never dropped.
//
// The rules are compiled in from the reader library's own source.
#include "../../host/reader/Names.cpp"

#include <gtest/gtest.h>

namespace {

using veskreader::repairUtf8;

TEST(NameRules, InvalidUtf8BecomesOneReplacementCharacterPerByte) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain.txt", "plain.txt"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                      // valid two-byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},            // valid four-byte
        {"a\xFFz", "a" + fffd + "z"},                        // never valid
        {"\xC0\xAF", fffd + fffd},                           // overlong '/'
        {"\xED\xA0\x80", fffd + fffd + fffd},                // encoded surrogate
        {"x\xE2\x82", "x" + fffd + fffd},                    // cut short
        {"\x80rest", fffd + "rest"},                         // stray continuation
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},     // above U+10FFFF
    };
    for (const auto &[in, want] : cases) {
        bool changed = true;
        EXPECT_EQ(repairUtf8(in, &changed), want) << in;
        EXPECT_EQ(changed, in != want) << in;
    }
}

TEST(NameRules, RepairedNamesAreWrittenUnderTheVisibleName) {
    veskhost::EntryDetails e;
    e.hasName = true;
    e.name = "dir/bad\xFF.txt";
    veskreader::SafeName safe = veskreader::checkName(e);
    ASSERT_TRUE(safe.ok) << safe.reason;
    EXPECT_TRUE(safe.repaired);
    EXPECT_EQ(safe.components, (std::vector<std::string>{"dir", "bad\xEF\xBF\xBD.txt"}));

    // A repaired byte cannot smuggle a separator or a dot-dot through.
    e.name = "\xC0\xAE\xC0\xAE/evil";
    safe = veskreader::checkName(e);
    ASSERT_TRUE(safe.ok);
    EXPECT_EQ(safe.components.size(), 2u);
    EXPECT_EQ(safe.components[1], "evil");
}

TEST(NameRules, JsonStringsAreValidUtf8WithControlsEscaped) {
    EXPECT_EQ(veskreader::jsonString("a\"b\\c\n\x01\x7F\xC2\x9B\xFF"),
              "\"a\\\"b\\\\c\\n\\u0001\\u007F\\u009B\xEF\xBF\xBD\"");
    // Shown, U+FFFD is escaped like the format characters: it is not a
    // character of the name but a mark that something there could not be read.
    EXPECT_EQ(veskreader::displayName("x\x1B[1m\xC2\x9Bq\xFF"), "x\\x1B[1m\\u{9B}q\\u{FFFD}");
}

}  // namespace
