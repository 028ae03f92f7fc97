#include "core/text/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel {

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubsequenceOnce) {
    const std::string r = "\xEF\xBF\xBD";
    struct Row {
        std::string name;
        std::string input;
        std::string expected;
    };
    std::vector<Row> rows = {
        {"valid text of every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray continuation byte", "a\x80z", "a" + r + "z"},
        {"truncated sequence is one replacement", "a\xE2\x82z", "a" + r + "z"},
        {"truncated at the end", "a\xF0\x9F\x98", "a" + r},
        {"overlong two-byte form", "\xC0\xAF", r + r},
        {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"byte that never starts anything", "\xFF", r},
        {"lead byte followed by ASCII", "\xC3(", r + "("},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decode_utf8_lossy(row.input), row.expected);
    }
}

TEST(CodePoints, CountAndOffsetsFollowCharactersNotBytes) {
    std::string text = "a\xC3\xA9\xE2\x82\xAC";  // a, é, €
    EXPECT_EQ(count_code_points(text), 3u);
    EXPECT_EQ(code_point_offset(text, 1), 1u);
    EXPECT_EQ(code_point_offset(text, 2), 3u);
    EXPECT_EQ(code_point_offset(text, 3), text.size());
}

}  // namespace drovanel
