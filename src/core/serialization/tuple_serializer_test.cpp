#include "core/serialization/tuple_serializer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace drovanel::tuple_serializer_test {

enum class Shade { LIGHT, DARK };
BOOST_DESCRIBE_ENUM(Shade, LIGHT, DARK)

struct WithTuple {
    std::tuple<int, std::string> pair;
    Shade shade = Shade::LIGHT;
    std::set<std::string> tags;
    std::filesystem::path where;
    std::map<int, std::string> names;
    std::optional<Timestamp> when;
    bool operator==(const WithTuple&) const = default;
};
BOOST_DESCRIBE_STRUCT(WithTuple, (), (pair, shade, tags, where, names, when))

struct WithList {
    std::vector<int> items;
};
BOOST_DESCRIBE_STRUCT(WithList, (), (items))

TEST(TupleSerializer, RefusesListsAndRoundTripsTuples) {
    try {
        kSerializer.serialize_to_dict(WithList{{1, 2}});
        ADD_FAILURE() << "no error";
    } catch (const SerializationError& e) {
        EXPECT_STREQ(e.what(),
                     "Lists are not allowed for serialization. Use tuples instead. Current iterable: [1, 2]");
    }
    const auto allowed = FrozenSerializer(true).serialize_to_dict(WithList{{1, 2}});
    EXPECT_EQ(allowed["items"], json::Json::array({1, 2}));

    const WithTuple value{.pair = {3, "three"},
                          .shade = Shade::DARK,
                          .tags = {"b", "a"},
                          .where = "/tmp/x",
                          .names = {{2, "two"}},
                          .when = Timestamp(std::chrono::microseconds(1'700'000'000'123'456))};
    const auto text = kSerializer.serialize_to_json(value);
    const auto dict = json::Json::parse(text);
    EXPECT_EQ(dict["__type"], "drovanel.tuple_serializer_test.WithTuple");
    EXPECT_EQ(dict["pair"], json::Json::parse(R"([3, "three"])"));
    EXPECT_EQ(dict["shade"],
              json::Json::parse(R"({"value": "DARK", "__type": "drovanel.tuple_serializer_test.Shade"})"));
    EXPECT_EQ(dict["tags"], json::Json::parse(R"({"value": ["a", "b"], "__type": "frozenset"})"));
    EXPECT_EQ(dict["names"], json::Json::parse(R"({"2": "two"})"));
    EXPECT_EQ(dict["when"]["tzaware"], true);
    EXPECT_EQ(dict["when"]["__type"], "datetime.datetime");

    EXPECT_EQ(kDeserializer.deserialize_from_json_with_type<WithTuple>(text), value);
}

TEST(TupleDeserializer, ReadsEnumsLooselyAndRefusesOtherTypes) {
    auto dict = kSerializer.serialize_to_dict(WithTuple{});
    dict["shade"]["value"] = "dark";
    EXPECT_EQ(kDeserializer.deserialize_from_dict_with_type<WithTuple>(dict).shade, Shade::DARK);

    dict["__type"] = "drovanel.Other";
    EXPECT_THAT([&] { kDeserializer.deserialize_from_dict_with_type<WithTuple>(dict); },
                ::testing::ThrowsMessage<SerializationError>(::testing::StartsWith(
                    "Expected an object of type drovanel.tuple_serializer_test.WithTuple, but got")));
    EXPECT_THROW(kDeserializer.deserialize_from_json_with_type<WithTuple>("{not json"), SerializationError);
}

}  // namespace drovanel::tuple_serializer_test
