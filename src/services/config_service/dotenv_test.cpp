#include "services/config_service/dotenv.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/errors.hpp"

namespace drovanel {

TEST(Dotenv, AnyValueReadsBackIdentically) {
    struct Row {
        std::string name;
        std::string value;
    };
    const std::vector<Row> rows = {
        {"plain", "abc123"},
        {"empty", ""},
        {"blanks around", "  padded value\t"},
        {"single quote", "it's"},
        {"double quote", "say \"hi\""},
        {"backslashes", "C:\\path\\"},
        {"backslash before quote", "\\'"},
        {"line breaks", "line one\nline two\r\n"},
        {"equals and hash", "a=b #not a comment"},
        {"starts with hash", "#x"},
        {"dollar and braces", "${HOME} $USER"},
        {"unicode", "clé ☃"},
        {"only quotes", "'''\"\"\""},
        {"trailing backslash n", "ends with \\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = set_dotenv_values("OTHER=1\n", {{"KEY", row.value}});
        const DotenvPairs pairs = parse_dotenv(text);
        ASSERT_EQ(pairs.size(), 2u) << text;
        EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"OTHER", "1"}));
        EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"KEY", row.value})) << text;
    }
}

TEST(Dotenv, ReadsTheCommonForms) {
    const std::string text =
        "# comment\n"
        "\n"
        "PLAIN=value\n"
        "export EXPORTED=yes\n"
        "SPACED = some value   # trailing comment\n"
        "HASH=a#b\n"
        "SINGLE='it\\'s a \\\\ \"q\"'\n"
        "DOUBLE=\"tab\\there\\nnext \\\"q\\\"\"\n"
        "MULTI='first\n"
        "second'\n"
        "not an entry\n"
        "UNTERMINATED='open\n"
        "PLAIN=later wins\n";
    const DotenvPairs expected = {
        {"PLAIN", "value"},
        {"EXPORTED", "yes"},
        {"SPACED", "some value"},
        {"HASH", "a#b"},
        {"SINGLE", "it's a \\ \"q\""},
        {"DOUBLE", "tab\there\nnext \"q\""},
        {"MULTI", "first\nsecond"},
        {"PLAIN", "later wins"},
    };
    EXPECT_EQ(parse_dotenv(text), expected);
}

TEST(Dotenv, SettingReplacesTheEntryAndKeepsOtherLines) {
    const std::string text = "# keep me\nA=1\nB='multi\nline'\nC=3";
    EXPECT_EQ(set_dotenv_values(text, {{"B", "two"}}), "# keep me\nA=1\nB=two\nC=3");
    EXPECT_EQ(set_dotenv_values(text, {{"D", "x y"}}), "# keep me\nA=1\nB='multi\nline'\nC=3\nD='x y'\n");
    // A repeated name ends as one entry where it first stood.
    EXPECT_EQ(set_dotenv_values("A=1\nB=2\nA=3\n", {{"A", "9"}}), "A=9\nB=2\n");
}

// A quote that never closes would otherwise be closed by the first quote written after it, and the
// entries between would vanish into its value.
TEST(Dotenv, AnUnclosedQuoteBeforeCannotSwallowWhatIsSet) {
    const std::string text = "BROKEN='open\nA=1\n";
    const std::string written = set_dotenv_values(text, {{"NEW", "it's"}});
    const DotenvPairs expected = {{"A", "1"}, {"NEW", "it's"}};
    EXPECT_EQ(parse_dotenv(written), expected) << written;
    EXPECT_EQ(written, "# BROKEN='open\nA=1\nNEW='it\\'s'\n");
}

TEST(Dotenv, NamesOutsideTheSafeFormAreRefused) {
    for (const std::string name : {"", "1ABC", "A B", "A=B", "A\nB", "export A", "A'"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(set_dotenv_values("", {{name, "v"}}), ValueError);
    }
    EXPECT_NO_THROW(set_dotenv_values("", {{"_a1", "v"}}));
}

}  // namespace drovanel
