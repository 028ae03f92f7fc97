#include "core/utils/sequences.hpp"

#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/utils/leaf_types.hpp"

namespace drovanel {

TEST(Sequences, OnlyNamesCountAndFirstThree) {
    EXPECT_EQ(only(std::vector<int>{7}), 7);
    struct Row {
        const char* name;
        std::vector<int> items;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"empty", {}, "Expected exactly one value but got 0 x[:3]=[]"},
        {"five", {1, 2, 3, 4, 5}, "Expected exactly one value but got 5 x[:3]=[1, 2, 3]"},
        {"two", {1, 2}, "Expected exactly one value but got 2 x[:3]=[1, 2]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            only(row.items);
            ADD_FAILURE() << "no error";
        } catch (const TelvoItertoolsValueError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
    // A single-pass range cannot be counted: the short message.
    std::istringstream two_numbers("1 2");
    try {
        only(std::views::istream<int>(two_numbers));
        ADD_FAILURE() << "no error";
    } catch (const TelvoError& e) {
        EXPECT_STREQ(e.what(), "Expected exactly one value");
    }
    std::istringstream one_number("4");
    EXPECT_EQ(only(std::views::istream<int>(one_number)), 4);
}

TEST(Sequences, FirstFlattenRemoveNoneGroup) {
    EXPECT_EQ(first(std::vector<int>{}), std::nullopt);
    EXPECT_EQ(first(std::list<std::string>{"a", "b"}), "a");

    const std::vector<std::vector<int>> nested{{1, 2}, {}, {3}};
    EXPECT_EQ(flatten(nested), (std::vector<int>{1, 2, 3}));
    std::vector<int> lazily;
    for (int x : generate_flattened(nested)) lazily.push_back(x);
    EXPECT_EQ(lazily, (std::vector<int>{1, 2, 3}));

    EXPECT_EQ(remove_none(std::vector<std::optional<int>>{1, std::nullopt, 3}), (std::vector<int>{1, 3}));

    const std::vector<std::string> words{"bb", "a", "cc", "d", "ee"};
    const auto groups = group_by_helper(words, [](const std::string& w) { return w.size(); });
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.at(1), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(groups.at(2), (std::vector<std::string>{"bb", "cc", "ee"}));
}

TEST(Sequences, GenerateUniqueKeepsFirstByKeyAndIsLazy) {
    const std::vector<std::string> words{"apple", "avocado", "banana", "apple", "blueberry", "cherry"};
    std::vector<std::string> unique_words;
    for (const auto& w : generate_unique(words)) unique_words.push_back(w);
    EXPECT_EQ(unique_words, (std::vector<std::string>{"apple", "avocado", "banana", "blueberry", "cherry"}));

    std::vector<std::string> by_letter;
    for (const auto& w : generate_unique(words, [](const std::string& w) { return w.front(); })) {
        by_letter.push_back(w);
    }
    EXPECT_EQ(by_letter, (std::vector<std::string>{"apple", "banana", "cherry"}));

    // Works on an endless source: only what is taken is produced.
    std::vector<int> taken;
    for (int x : generate_unique(std::views::iota(0), [](int x) { return x / 3; }) | std::views::take(3)) {
        taken.push_back(x);
    }
    EXPECT_EQ(taken, (std::vector<int>{0, 3, 6}));
}

namespace sequences_test_types {
struct A {};
struct B {};
struct C {};
}  // namespace sequences_test_types

TEST(Sequences, LeafTypesFlattenUnions) {
    using boost::mp11::mp_list;
    using sequences_test_types::A;
    using sequences_test_types::B;
    using sequences_test_types::C;
    static_assert(std::is_same_v<LeafTypes<A>, mp_list<A>>);
    static_assert(std::is_same_v<LeafTypes<std::variant<A, std::variant<B, C>, A>>, mp_list<A, B, C>>);
    static_assert(
        std::is_same_v<LeafTypes<std::optional<std::variant<A, B>>>, mp_list<A, B, std::nullptr_t>>);
    static_assert(
        std::is_same_v<LeafTypes<std::vector<std::variant<A, B>>>, mp_list<std::vector<std::variant<A, B>>>>);
    static_assert(std::is_same_v<ExpandedLeafTypes<std::vector<std::variant<A, B>>>, mp_list<A, B>>);
    static_assert(
        std::is_same_v<ExpandedLeafTypes<std::optional<std::string>>, mp_list<std::string, std::nullptr_t>>);
    static_assert(is_leaf_type_of<B, std::variant<A, std::optional<B>>>);
    static_assert(!is_leaf_type_of<C, std::variant<A, B>>);
}

}  // namespace drovanel
