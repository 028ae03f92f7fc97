#include "core/processes/output_head_and_tail.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel {

namespace {

// `count` numbered lines of `width` characters taken in turn from one-, two-, three- and four-byte
// characters, so that every cut can land inside a character.
std::vector<std::string> lines_of(std::size_t count, std::size_t width) {
    const std::string characters[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = std::to_string(i) + ":";
        for (std::size_t j = 0; j < width; ++j) line += characters[(i + j) % 4];
        lines.push_back(line + "\n");
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line;
    return text;
}

}  // namespace

// What is kept of streamed output makes the same error text as the whole output, however long.
TEST(OutputHeadAndTail, KeepsWhatTheErrorTextShowsAndNoMore) {
    struct Row {
        const char* name;
        std::vector<std::string> stdout_lines;
        std::vector<std::string> stderr_lines;
        bool is_kept_whole;
    };
    const Row rows[] = {
        {"short outputs", lines_of(10, 30), lines_of(3, 5), true},
        {"long stdout, short stderr", lines_of(2000, 40), lines_of(2, 10), false},
        {"short stdout, long stderr", lines_of(1, 10), lines_of(2000, 40), false},
        {"both long", lines_of(2000, 40), lines_of(3000, 7), false},
        {"one line far longer than what is kept", lines_of(1, 20000), {}, false},
        {"just over what is kept", lines_of(1, kStreamedOutputKeptBytes / 2), {}, true},
    };
    const std::vector<std::string> command = {"agent", "--stream"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OutputHeadAndTail stdout_kept;
        OutputHeadAndTail stderr_kept;
        for (const auto& line : row.stdout_lines) stdout_kept.add(line);
        for (const auto& line : row.stderr_lines) stderr_kept.add(line);
        const std::string whole_stdout = joined(row.stdout_lines);
        const std::string whole_stderr = joined(row.stderr_lines);

        EXPECT_EQ(std::string(ProcessError(command, stdout_kept.text(), stderr_kept.text(), 1).what()),
                  std::string(ProcessError(command, whole_stdout, whole_stderr, 1).what()));
        for (const auto& [kept, whole] :
             {std::pair{stdout_kept.text(), whole_stdout}, std::pair{stderr_kept.text(), whole_stderr}}) {
            if (row.is_kept_whole || whole.size() <= 2 * kStreamedOutputKeptBytes) {
                EXPECT_EQ(kept, whole);
                continue;
            }
            EXPECT_LE(kept.size(), 2 * kStreamedOutputKeptBytes + 100);
            EXPECT_EQ(whole.rfind(kept.substr(0, kept.find("\n... ")), 0), 0u) << "not the head";
            const std::string tail = kept.substr(kept.find(" NOT KEPT ...\n") + 14);
            EXPECT_EQ(whole.substr(whole.size() - tail.size()), tail) << "not the tail";
            const std::size_t left_out = whole.size() - (kept.find("\n... ") + tail.size());
            EXPECT_NE(kept.find("\n... " + std::to_string(left_out) + " BYTES OF STREAMED OUTPUT NOT KEPT"),
                      std::string::npos)
                << kept.substr(kept.find("\n... "), 80);
        }
    }
}

}  // namespace drovanel
