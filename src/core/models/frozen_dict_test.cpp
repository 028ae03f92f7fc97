#include "core/models/frozen_dict.hpp"

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"

namespace drovanel {
namespace frozen_dict_test {

using Dict = FrozenDict<std::string, int>;

// Mutation is absent rather than failing at run time: none of these may compile.
template <class D>
concept CanAssignElement = requires(D mapping) {
    mapping["key"] = 1;
};
template <class D>
concept CanInsert = requires(D mapping) {
    mapping.insert({"key", 1});
};
template <class D>
concept CanErase = requires(D mapping) {
    mapping.erase("key");
};
template <class D>
concept CanClear = requires(D mapping) {
    mapping.clear();
};
template <class D>
concept CanWriteThroughIterator = requires(D mapping) {
    mapping.begin()->second = 1;
};
template <class T>
concept StdHashable = requires(const T& value) {
    std::hash<T>{}(value);
};

static_assert(!CanAssignElement<Dict>);
static_assert(!CanInsert<Dict>);
static_assert(!CanErase<Dict>);
static_assert(!CanClear<Dict>);
static_assert(!CanWriteThroughIterator<Dict>);
static_assert(StdHashable<Dict>);
// Hashing a mapping that holds a list is refused.
static_assert(!StdHashable<FrozenDict<std::string, std::vector<int>>>);

TEST(FrozenDict, EqualityAndHashIgnoreInsertionOrder) {
    const Dict forward{{"a", 1}, {"b", 2}, {"c", 3}};
    const Dict backward{{"c", 3}, {"b", 2}, {"a", 1}};
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(std::hash<Dict>{}(forward), std::hash<Dict>{}(backward));
    // Asked twice (the second time from the cache), the hash is the same.
    EXPECT_EQ(forward.hash(), forward.hash());

    std::unordered_set<Dict> set{forward};
    EXPECT_TRUE(set.contains(backward));
}

TEST(FrozenDict, ComparesWithOtherMappingsByItems) {
    const Dict dict{{"b", 2}, {"a", 1}};
    struct Row {
        const char* name;
        std::map<std::string, int> other;
        bool is_equal;
    };
    const std::vector<Row> rows = {
        {"same items", {{"a", 1}, {"b", 2}}, true}, {"other value", {{"a", 1}, {"b", 3}}, false},
        {"missing key", {{"a", 1}}, false},         {"extra key", {{"a", 1}, {"b", 2}, {"c", 3}}, false},
        {"other key", {{"a", 1}, {"c", 2}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(dict == row.other, row.is_equal);
        EXPECT_EQ(row.other == dict, row.is_equal);
        const std::unordered_map<std::string, int> unordered(row.other.begin(), row.other.end());
        EXPECT_EQ(dict == unordered, row.is_equal);
        EXPECT_EQ(dict == Dict(row.other), row.is_equal);
        if (!row.is_equal) {
            EXPECT_NE(dict.hash(), Dict(row.other).hash());
        }
    }
}

TEST(FrozenDict, RepeatedKeyKeepsFirstPositionAndLastValue) {
    const std::vector<std::pair<std::string, int>> pairs = {{"x", 1}, {"y", 2}, {"x", 3}};
    const Dict dict(pairs);
    EXPECT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict.at("x"), 3);
    EXPECT_EQ(fmt::format("{}", dict), "_FrozenDict({'x': 3, 'y': 2})");
}

TEST(FrozenDict, TextFormIsTheDictFormInInsertionOrder) {
    EXPECT_EQ(fmt::format("{}", empty_mapping<std::string, int>()), "_FrozenDict({})");
    const FrozenDict<std::string, std::string> texts{{"z", "it's"}, {"a", "b"}};
    // As Python writes it: a text holding a single quote goes in double quotes.
    EXPECT_EQ(fmt::format("{}", texts), R"(_FrozenDict({'z': "it's", 'a': 'b'}))");
    const FrozenDict<int, bool> flags{{2, true}, {1, false}};
    EXPECT_EQ(fmt::format("{}", flags), "_FrozenDict({2: True, 1: False})");
}

TEST(FrozenDict, MissingKeyThrowsAndFindReportsAbsence) {
    const Dict dict{{"a", 1}};
    EXPECT_EQ(dict["a"], 1);
    EXPECT_TRUE(dict.contains("a"));
    EXPECT_EQ(dict.find("b"), dict.end());
    EXPECT_FALSE((empty_mapping<std::string, int>().contains("a")));
    try {
        (void)dict["b"];
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Key not found in _FrozenDict: 'b'");
    }
}

TEST(FrozenDict, CopiesAreIndependentOfTheirSource) {
    std::map<std::string, int> source{{"a", 1}};
    const Dict dict(source);
    source["a"] = 2;
    source["b"] = 3;
    EXPECT_EQ(dict, (Dict{{"a", 1}}));
}

struct CountHolder {
    static constexpr auto model_kind = ModelKind::FROZEN;
    FrozenDict<std::string, int> named_counts;
    bool operator==(const CountHolder&) const = default;
};
BOOST_DESCRIBE_STRUCT(CountHolder, (), (named_counts))

TEST(FrozenDict, RecordFieldIsAPlainJsonObjectWithKeysAsTheyAre) {
    const CountHolder holder{{{"snake_key", 1}, {"camelKey", 2}, {"Weird Key", 3}}};
    struct Row {
        const char* name;
        bool is_camel_case;
        const char* json;
    };
    const std::vector<Row> rows = {
        {"snake_case", false, R"({"named_counts":{"snake_key":1,"camelKey":2,"Weird Key":3}})"},
        {"camelCase", true, R"({"namedCounts":{"snake_key":1,"camelKey":2,"Weird Key":3}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(model_dump_json(holder, {.is_camel_case = row.is_camel_case}), row.json);
    }
    const auto loaded = model_load_json<CountHolder>(rows[0].json);
    EXPECT_EQ(loaded, holder);
    EXPECT_EQ(fmt::format("{}", loaded.named_counts), fmt::format("{}", holder.named_counts));
}

TEST(FrozenDict, JsonLoadFailureNamesTheKey) {
    struct Row {
        const char* name;
        const char* json;
        const char* location;
    };
    const std::vector<Row> rows = {
        {"not an object", R"({"named_counts":[1, 2]})", "named_counts"},
        {"value of the wrong type", R"({"named_counts":{"good": 1, "bad": "x"}})", "named_counts.bad"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            model_load_json<CountHolder>(row.json);
            ADD_FAILURE() << "loaded";
        } catch (const ValidationError& error) {
            ASSERT_EQ(error.issues().size(), 1u);
            EXPECT_EQ(error.issues()[0].location, row.location);
        }
    }
}

}  // namespace frozen_dict_test
}  // namespace drovanel
