#include "core/processes/process_errors.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text/utf8.hpp"

namespace drovanel {

TEST(MaybeTruncateMiddle, CutsAtTheSizeAndKeepsBothEnds) {
    const std::string marker = "\n... OUTPUT TRUNCATED DUE TO BEING OVER 8_000 CHARACTERS ...\n";
    ASSERT_EQ(marker.size(), 61u);
    struct Row {
        std::string name;
        std::size_t length;
        bool is_cut;
    };
    for (const Row& row : std::vector<Row>{{"well below", 10, false},
                                           {"one below the size", 7999, false},
                                           {"exactly the size", 8000, true},
                                           {"well above", 10000, true}}) {
        SCOPED_TRACE(row.name);
        // Distinct ends show which side each kept part comes from.
        std::string output = "<" + std::string(row.length - 2, 'x') + ">";
        std::string result = maybe_truncate_middle(output, 8000);
        if (!row.is_cut) {
            EXPECT_EQ(result, output);
            continue;
        }
        EXPECT_EQ(result.size(), 7997u);
        EXPECT_EQ(result, "<" + std::string(3967, 'x') + marker + std::string(3967, 'x') + ">");
    }
}

TEST(MaybeTruncateMiddle, CountsCharactersNotBytes) {
    std::string euro = "\xE2\x82\xAC";
    std::string output;
    for (int i = 0; i < 3000; ++i) {
        output += euro;
    }
    EXPECT_EQ(maybe_truncate_middle(output, 3001), output);

    std::string cut = maybe_truncate_middle(output, 2000);
    EXPECT_EQ(decode_utf8_lossy(cut), cut);  // no character split
    EXPECT_LE(count_code_points(cut), 2000u);
    EXPECT_NE(cut.find("OVER 2_000 CHARACTERS"), std::string::npos);
}

TEST(MaybeTruncateMiddle, RefusesSmallSizes) {
    EXPECT_THROW(maybe_truncate_middle("abc", 1000), std::invalid_argument);
}

TEST(TruncateCommand, KeepsTheFirstLineUpToTheLimit) {
    struct Row {
        std::string name;
        std::string command;
        std::size_t num_chars;
        std::string expected;
    };
    std::vector<Row> rows = {
        {"short one line", "git status", 2000, "git status"},
        {"second line dropped", "bash -c 'a\nb'", 2000, "bash -c 'a... (truncated)"},
        {"long line cut", "abcdefgh", 5, "abcde... (truncated)"},
        {"exact length kept", "abcde", 5, "abcde"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(truncate_command(row.command, row.num_chars), row.expected);
    }
}

TEST(ProcessError, TextNamesTheExitCodeTheQuotedCommandAndTheOutput) {
    ProcessError error({"echo", "hello world"}, "out", "err", 2);
    EXPECT_STREQ(error.what(),
                 "Command failed with non-zero exit code 2. command=`echo 'hello world'`\noutput:\nout\nerr");
    EXPECT_EQ(error.describe(false),
              "Command failed with non-zero exit code 2. command=`echo 'hello world'`");
}

TEST(ProcessError, OutputInTheTextIsCutInTheMiddle) {
    ProcessError error({"x"}, std::string(9999, 'o'), "", 1);
    std::string text = error.what();
    std::string head = "Command failed with non-zero exit code 1. command=`x`\noutput:\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.size() - head.size(), 7997u);
    EXPECT_NE(text.find("OVER 8_000 CHARACTERS"), std::string::npos);
    EXPECT_EQ(error.describe(true, std::nullopt).size(), head.size() + 10000);
}

TEST(FinishedProcess, CheckThrowsTheErrorThatFitsTheOutcome) {
    struct Row {
        std::string name;
        std::optional<int> returncode;
        bool is_timed_out;
        std::string expected_prefix;  // empty: no failure
    };
    std::vector<Row> rows = {
        {"success", 0, false, ""},
        {"non-zero exit", 3, false, "Command failed with non-zero exit code 3. command=`sleep 10`"},
        {"no exit code", std::nullopt, false,
         "Command failed with non-zero exit code None. command=`sleep 10`"},
        {"time-out wins over the exit code", -15, true, "Command timed out None. command=`sleep 10`"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FinishedProcess finished{.returncode = row.returncode,
                                 .stdout = "o",
                                 .stderr = "e",
                                 .command = {"sleep", "10"},
                                 .is_timed_out = row.is_timed_out};
        if (row.expected_prefix.empty()) {
            EXPECT_EQ(&finished.check(), &finished);
            continue;
        }
        try {
            finished.check();
            ADD_FAILURE() << "check passed";
        } catch (const ProcessTimeoutError& error) {
            EXPECT_TRUE(row.is_timed_out);
            EXPECT_EQ(std::string(error.what()).rfind(row.expected_prefix, 0), 0u) << error.what();
        } catch (const ProcessError& error) {
            EXPECT_FALSE(row.is_timed_out);
            EXPECT_EQ(error.returncode(), row.returncode);
            EXPECT_EQ(std::string(error.what()).rfind(row.expected_prefix, 0), 0u) << error.what();
        }
    }
}

TEST(ProcessSetupError, IsAnExpectedProcessErrorWithoutExitCode) {
    auto cause = std::make_exception_ptr(std::runtime_error("No such file or directory"));
    ProcessSetupError error({"nope"}, "", "", false, cause);
    EXPECT_EQ(error.returncode(), std::nullopt);
    EXPECT_EQ(error.cause(), cause);
    EXPECT_EQ(error.describe(false), "Command failed to start None. command=`nope`");
    const ExpectedError& expected = error;
    EXPECT_NE(dynamic_cast<const ProcessError*>(&expected), nullptr);
}

}  // namespace drovanel
