#include "core/processes/shell_quote.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel {

TEST(ShellQuote, QuotesOnlyWhatTheShellWouldReadDifferently) {
    struct Row {
        std::string input;
        std::string expected;
    };
    std::vector<Row> rows = {
        {"plain-arg_1.txt", "plain-arg_1.txt"},
        {"user@host:/path,a=b+c%d", "user@host:/path,a=b+c%d"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\"'\"'s'"},
        {"$HOME", "'$HOME'"},
        {"a;rm -rf /", "'a;rm -rf /'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
        {"line\nbreak", "'line\nbreak'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(shell_quote(row.input), row.expected);
    }
}

TEST(ShellJoin, KeepsEmptyArgumentsAsTheirOwnWords) {
    EXPECT_EQ(shell_join({"echo", "hello world"}), "echo 'hello world'");
    EXPECT_EQ(shell_join({"", "x", ""}), "'' x ''");
    EXPECT_EQ(shell_join({}), "");
}

}  // namespace drovanel
