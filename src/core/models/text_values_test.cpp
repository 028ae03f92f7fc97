#include "core/models/text_values.hpp"

#include <gtest/gtest.h>

#include "core/errors/errors.hpp"

namespace drovanel {
namespace {

TEST(TextValues, UrlsNeedASchemeAndNoBlanks) {
    const struct {
        const char* text;
        bool is_valid;
    } rows[] = {
        {"https://example.invalid/a?b#c", true},
        {"git+ssh://git@host.invalid/r.git", true},
        {"mailto:someone@example.invalid", true},
        {"example.invalid/path", false},
        {"://no-scheme", false},
        {"1http://digit-first", false},
        {"https://with space", false},
        {"https://tab\there", false},
        {"https:", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        if (row.is_valid) {
            EXPECT_EQ(Url::parse(row.text).text(), row.text);
        } else {
            EXPECT_THROW(Url::parse(row.text), ValueError);
        }
    }
    EXPECT_EQ(Url::parse("git+ssh://h.invalid/r").scheme(), "git+ssh");
}

TEST(TextValues, DecimalsKeepTheirExactText) {
    const struct {
        const char* text;
        bool is_valid;
    } rows[] = {
        {"0", true},      {"-1.10", true}, {"+.5", true},       {"5.", true},   {"1E+3", true},
        {"2.5e-7", true}, {"NaN", true},   {"-Infinity", true}, {"sNaN", true}, {"inf", true},
        {"", false},      {".", false},    {"1.2.3", false},    {"1e", false},  {"e5", false},
        {"0x10", false},  {" 1", false},   {"1 ", false},       {"--1", false}, {"Infinityy", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        if (row.is_valid) {
            EXPECT_EQ(Decimal::parse(row.text).text(), row.text);
        } else {
            EXPECT_THROW(Decimal::parse(row.text), ValueError);
        }
    }
    EXPECT_NE(Decimal::parse("1.1"), Decimal::parse("1.10"));
}

}  // namespace
}  // namespace drovanel
