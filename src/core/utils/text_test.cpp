#include "core/utils/text.hpp"

#include <set>

#include <gtest/gtest.h>

#include "core/errors/errors.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel {

TEST(Text, GenerateIdIsRandomVersionFourHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto id = generate_id();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Text, DigestsAreMd5) {
    EXPECT_EQ(hash_string(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hash_string("hello"), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(generate_id_from_existing_id("hello", 7), hash_string("hello-7"));
}

TEST(Text, TruncateString) {
    struct Row {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"one over the limit", std::string(301, 'a'), 300, std::string(297, 'a') + "..."},
        {"exactly the limit", std::string(300, 'a'), 300, std::string(300, 'a')},
        {"smallest limit", "abcd", 3, "..."},
        // Characters, not bytes: a multi-byte character is never cut in half.
        {"multi-byte characters", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4, "\xc3\xa9..."},
        {"multi-byte within the limit", "\xc3\xa9\xc3\xa9", 2 + 1, "\xc3\xa9\xc3\xa9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(truncate_string(row.text, row.limit), row.expected);
    }
}

TEST(Text, StripWhitespaceKeepsInnerBlanks) {
    const struct {
        const char* text;
        const char* expected;
    } rows[] = {{" \t a b\r\n", "a b"}, {"\n\n", ""}, {"", ""}, {"x", "x"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(strip_whitespace(row.text), row.expected);
    }
}

TEST(Text, ToStrRoundTripsInvalidBytes) {
    const std::string bytes("ok \xff\xfe caf\xc3\xa9 \xed\xa0\x80 \xc3", 17);
    const auto text = to_str(bytes);
    EXPECT_NE(text, bytes);
    EXPECT_EQ(text.substr(0, 3), "ok ");
    EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos);  // valid UTF-8 stays as it is
    EXPECT_EQ(from_str(text), bytes);
    EXPECT_EQ(to_str("plain"), "plain");
}

TEST(Text, CurrentFunctionName) {
    EXPECT_STREQ(get_current_function_name(), "TestBody");
}

TEST(Environment, ParseBoolEnvironmentVariable) {
    struct Row {
        const char* value;  // null: unset
        std::optional<bool> expected;
    };
    const std::vector<Row> rows = {
        {"TRUE", true}, {"1", true}, {"false", false}, {"0", false}, {nullptr, false}, {"yes", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        if (row.value) {
            ::setenv("DROVANEL_TEST_FLAG", row.value, 1);
        } else {
            ::unsetenv("DROVANEL_TEST_FLAG");
        }
        if (row.expected) {
            EXPECT_EQ(parse_bool_env_variable("DROVANEL_TEST_FLAG"), *row.expected);
        } else {
            try {
                parse_bool_env_variable("DROVANEL_TEST_FLAG");
                ADD_FAILURE() << "no error";
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(),
                             "DROVANEL_TEST_FLAG environment variable must be '0', '1', 'true', or 'false'. "
                             "Current value: 'yes'");
            }
        }
    }
    ::unsetenv("DROVANEL_TEST_FLAG");
}

TEST(Environment, TestTreeAndDebuggerProbes) {
    const char* previous = std::getenv(std::string(kCurrentTestVariable).c_str());
    const std::string saved = previous ? previous : "";
    ::setenv(std::string(kCurrentTestVariable).c_str(), "", 1);
    EXPECT_TRUE(is_running_within_a_test_tree());
    ::unsetenv(std::string(kCurrentTestVariable).c_str());
    EXPECT_FALSE(is_running_within_a_test_tree());
    if (previous) ::setenv(std::string(kCurrentTestVariable).c_str(), saved.c_str(), 1);
    EXPECT_FALSE(is_on_osx());
    EXPECT_FALSE(is_live_debugging());
}

}  // namespace drovanel
