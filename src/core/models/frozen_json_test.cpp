#include "core/models/frozen_json.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace drovanel {
namespace frozen_json_test {

using json::Json;

TEST(FrozenJson, ThawGivesBackTheSameJsonInTheSameKeyOrder) {
    const char* text =
        R"({"z":1,"a":[true,null,{"y":-2,"b":"t"}],"m":2.5,"big":18446744073709551615,"e":{},"l":[]})";
    const FrozenJSON frozen = deep_freeze_json(Json::parse(text));
    EXPECT_EQ(thaw_json(frozen).dump(), text);

    const auto& object = std::get<FrozenJSON::Object>(frozen.value());
    const auto& list = std::get<FrozenJSON::Array>(object.at("a").value());
    EXPECT_TRUE(list[1].is_null());
    EXPECT_EQ(std::get<FrozenJSON::Object>(list[2].value()).at("b"), FrozenJSON("t"));
}

TEST(FrozenJson, ObjectsInAnotherKeyOrderAreEqualAndHashAlike) {
    const FrozenJSON a = deep_freeze_json(Json::parse(R"({"x":[1,{"p":1,"q":2}],"y":null})"));
    const FrozenJSON b = deep_freeze_json(Json::parse(R"({"y":null,"x":[1,{"q":2,"p":1}]})"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<FrozenJSON>{}(a), std::hash<FrozenJSON>{}(b));
    // Arrays keep their order.
    EXPECT_NE(deep_freeze_json(Json::parse("[1,2]")), deep_freeze_json(Json::parse("[2,1]")));
}

TEST(FrozenJson, NumbersCompareByValue) {
    struct Row {
        const char* name;
        FrozenJSON a;
        FrozenJSON b;
        bool is_equal;
    };
    const std::vector<Row> rows = {
        {"parsed 1 (unsigned) and int 1", deep_freeze_json(Json::parse("1")), FrozenJSON(1), true},
        {"int and integral double", FrozenJSON(-3), FrozenJSON(-3.0), true},
        {"int and fractional double", FrozenJSON(3), FrozenJSON(3.5), false},
        {"2**53 + 1 and double 2**53", FrozenJSON(9007199254740993LL), FrozenJSON(9007199254740992.0), false},
        {"2**63 unsigned and its double", FrozenJSON(9223372036854775808ULL),
         FrozenJSON(9223372036854775808.0), true},
        {"-1 and max unsigned", FrozenJSON(-1), FrozenJSON(18446744073709551615ULL), false},
        {"0 and false", FrozenJSON(0), FrozenJSON(false), false},
        {"1 and '1'", FrozenJSON(1), FrozenJSON("1"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.a == row.b, row.is_equal);
        EXPECT_EQ(row.b == row.a, row.is_equal);
        if (row.is_equal) {
            EXPECT_EQ(std::hash<FrozenJSON>{}(row.a), std::hash<FrozenJSON>{}(row.b));
        }
    }
}

TEST(FrozenJson, TextFormIsThePythonForm) {
    const FrozenJSON frozen =
        deep_freeze_json(Json::parse(R"({"n":null,"t":[1,2.0,"x"],"one":[true],"none":[],"o":{"k":false}})"));
    EXPECT_EQ(fmt::format("{}", frozen),
              "_FrozenDict({'n': None, 't': (1, 2.0, 'x'), 'one': (True,), 'none': (), "
              "'o': _FrozenDict({'k': False})})");
}

TEST(FrozenJson, DeepFreezeMappingFreezesValuesAndKeepsKeys) {
    const std::map<std::string, Json> json_values{{"b", Json::parse(R"({"x":[1]})")}, {"a", 2}};
    const auto frozen = deep_freeze_mapping(json_values);
    static_assert(std::is_same_v<decltype(frozen), const FrozenDict<std::string, FrozenJSON>>);
    EXPECT_EQ(frozen, (FrozenDict<std::string, FrozenJSON>{
                          {"a", 2},
                          {"b", FrozenJSON::Object{{"x", FrozenJSON::Array{1}}}},
                      }));

    const std::map<std::string, std::vector<std::vector<std::string>>> nested{{"k", {{"a", "b"}, {}}}};
    const auto frozen_nested = deep_freeze_mapping(nested);
    using Expected = FrozenDict<std::string, FrozenSequence<FrozenSequence<std::string>>>;
    static_assert(std::is_same_v<decltype(frozen_nested), const Expected>);
    EXPECT_EQ(fmt::format("{}", frozen_nested), "_FrozenDict({'k': (('a', 'b'), ())})");
    // Frozen values can be hashed, which is the point of freezing.
    EXPECT_EQ(std::hash<Expected>{}(frozen_nested), std::hash<Expected>{}(Expected(frozen_nested)));
}

TEST(FrozenJson, RecordFieldCodecAcceptsAnyJson) {
    const Json json = Json::parse(R"({"camel_Case_key":[1,{"a":null}]})");
    json::LoadContext context("Holder");
    const FrozenJSON frozen = json::Traits<FrozenJSON>::load(json, context);
    EXPECT_EQ(json::Traits<FrozenJSON>::dump(frozen, {.is_camel_case = true}), json);
}

}  // namespace frozen_json_test
}  // namespace drovanel
