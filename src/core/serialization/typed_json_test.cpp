#include "core/serialization/typed_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace drovanel {
namespace {

using ::testing::HasSubstr;
using typed_json::Bytes;
using typed_json::LocalTime;

enum class Colour { RED, GREEN };
BOOST_DESCRIBE_ENUM(Colour, RED, GREEN)

// A data-model record: written through its record JSON.
struct Point {
    int x = 0;
    std::optional<std::string> label;
    bool operator==(const Point&) const = default;
};
BOOST_DESCRIBE_STRUCT(Point, (), (x, label))

// A plain record holding every kind of value.
struct Everything {
    static constexpr bool is_plain_record = true;
    static constexpr std::string_view typed_json_name = "tests.Everything";

    std::tuple<int, std::string> pair;
    std::set<int> numbers;
    FrozenDict<int, std::string> by_number;
    std::map<std::string, double> by_name;
    Uuid id{};
    std::filesystem::path where;
    Timestamp when{};
    Bytes blob;
    Colour colour = Colour::RED;
    std::vector<Point> points;
    std::optional<Point> maybe;
    std::variant<int, Point> either = 0;
    std::nullptr_t nothing = nullptr;
    bool operator==(const Everything&) const = default;
};
BOOST_DESCRIBE_STRUCT(Everything, (),
                      (pair, numbers, by_number, by_name, id, where, when, blob, colour, points, maybe,
                       either, nothing))

struct WithDictField {
    static constexpr bool is_plain_record = true;
    std::string snake_name;
    std::map<std::string, int> the_map;
    bool operator==(const WithDictField&) const = default;
};
BOOST_DESCRIBE_STRUCT(WithDictField, (), (snake_name, the_map))

// A plain record with a field left out of one-way output and one written as its default.
struct WithCache {
    static constexpr bool is_plain_record = true;
    static constexpr std::string_view dont_serialize_fields[] = {"scratch"};
    static constexpr std::string_view serialize_with_default_fields[] = {"cache"};
    std::string name;
    std::string scratch;
    std::vector<int> cache;
    bool operator==(const WithCache&) const = default;
};
BOOST_DESCRIBE_STRUCT(WithCache, (), (name, scratch, cache))

struct Unregistered {
    static constexpr bool is_plain_record = true;
    int value = 0;
    bool operator==(const Unregistered&) const = default;
};
BOOST_DESCRIBE_STRUCT(Unregistered, (), (value))

// A plain record with a computed property and a cached one that counts its computations.
struct Box {
    static constexpr bool is_plain_record = true;
    static constexpr std::string_view typed_json_name = "tests.Box";
    int width_cm = 0;
    int height_cm = 0;
    int* label_computations = nullptr;  // not a field
    typed_json::CachedValue<std::string> label_cache;

    int area_cm2() const { return width_cm * height_cm; }
    std::string make_label() const {
        if (label_computations != nullptr) ++*label_computations;
        return std::to_string(width_cm) + "x" + std::to_string(height_cm);
    }
    static constexpr auto serializable_properties = std::tuple{
        typed_json::serializable_property("area_cm2", &Box::area_cm2),
        typed_json::cached_serializable_property("size_label", &Box::label_cache, &Box::make_label)};
    bool operator==(const Box& other) const {
        return width_cm == other.width_cm && height_cm == other.height_cm;
    }
};
BOOST_DESCRIBE_STRUCT(Box, (), (width_cm, height_cm))

// A data-model record with a computed property.
struct Span {
    int first_line = 0;
    int last_line = 0;
    int line_count() const { return last_line - first_line + 1; }
    static constexpr auto serializable_properties =
        std::tuple{typed_json::serializable_property("line_count", &Span::line_count)};
    bool operator==(const Span&) const = default;
};
BOOST_DESCRIBE_STRUCT(Span, (), (first_line, last_line))

struct Links {
    static constexpr bool is_plain_record = true;
    static constexpr std::string_view typed_json_name = "tests.Links";
    Url home = Url::parse("https://example.invalid/");
    std::optional<Url> mirror;
    Decimal price = Decimal::parse("0");
    std::vector<Decimal> rates;
    bool operator==(const Links&) const = default;
};
BOOST_DESCRIBE_STRUCT(Links, (), (home, mirror, price, rates))

class TypedJsonTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        typed_json::register_typed_type<Everything>();
        typed_json::register_typed_type<Point>("tests.Point");
        typed_json::register_typed_type<WithDictField>("tests.WithDictField");
        typed_json::register_typed_type<WithCache>("tests.WithCache");
        typed_json::register_typed_type<Box>();
        typed_json::register_typed_type<Span>("tests.Span");
        typed_json::register_typed_type<Links>();
    }

    static Everything everything() {
        return Everything{
            .pair = {7, "seven"},
            .numbers = {3, 1, 2},
            .by_number = {{1, "one"}, {2, "two"}},
            .by_name = {{"a", 0.5}},
            .id = Uuid{0x01, 0x8f, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                       0xcc, 0xdd},
            .where = "/tmp/some where",
            .when = Timestamp(std::chrono::microseconds(1700000000123456)),
            .blob = {std::byte{0}, std::byte{0xff}, std::byte{'a'}},
            .colour = Colour::GREEN,
            .points = {Point{1, "a"}, Point{2, std::nullopt}},
            .maybe = Point{3, "c"},
            .either = Point{4, "d"},
        };
    }
};

template <class T>
void expect_round_trip(const T& value, std::string_view expected_text) {
    const std::string text = typed_json::serialize_to_json(value);
    if (!expected_text.empty()) {
        EXPECT_EQ(text, expected_text);
    }
    EXPECT_EQ(typed_json::deserialize_from_json_with_type<T>(text), value) << text;
}

TEST_F(TypedJsonTest, EveryValueKindRoundTripsToAnEqualValue) {
    {
        SCOPED_TRACE("primitives and a list stay plain");
        expect_round_trip(std::vector<int>{1, 2}, "[1,2]");
        expect_round_trip(std::string("text"), R"("text")");
        expect_round_trip(2.5, "2.5");
        expect_round_trip(true, "true");
    }
    {
        SCOPED_TRACE("tuple, frozen set, mapping");
        expect_round_trip(std::tuple<int, bool>{1, false}, R"({"value":[1,false],"__type":"tuple"})");
        expect_round_trip(std::set<std::string>{"b", "a"}, R"({"value":["a","b"],"__type":"frozenset"})");
        expect_round_trip(FrozenDict<int, int>{{2, 4}},
                          R"({"__type":"telvo_core.frozen_dict.FrozenDict","__entries":[[2,4]]})");
        expect_round_trip(std::map<std::tuple<int, int>, int>{{{1, 2}, 3}},
                          R"({"__type":"dict","__entries":[[{"value":[1,2],"__type":"tuple"},3]]})");
    }
    {
        SCOPED_TRACE("uuid, path, time, bytes, enumeration");
        expect_round_trip(Uuid{0xab}, R"({"value":"ab000000000000000000000000000000","__type":"uuid.UUID"})");
        expect_round_trip(std::filesystem::path("/a/b"), R"({"value":"/a/b","__type":"pathlib.PosixPath"})");
        expect_round_trip(Timestamp(std::chrono::microseconds(1500000)),
                          R"({"__type":"datetime.datetime","time":1.5,"tzaware":true})");
        expect_round_trip(Bytes{std::byte{'h'}, std::byte{'i'}}, R"({"__type":"bytes","value":"aGk="})");
        expect_round_trip(Colour::GREEN, R"("GREEN")");
    }
    {
        SCOPED_TRACE("data-model record and a plain record of all of them");
        expect_round_trip(Point{1, "a"}, R"({"__type":"tests.Point","x":1,"label":"a"})");
        expect_round_trip(everything(), "");
    }
}

TEST_F(TypedJsonTest, UrlsAndDecimalsRoundTripAsTheirExactText) {
    expect_round_trip(Url::parse("https://h.invalid/a?b=c#d"),
                      R"({"value":"https://h.invalid/a?b=c#d","__type":"url.URL"})");
    // Trailing zeros are precision, not noise: they survive.
    expect_round_trip(Decimal::parse("1.10"), R"({"value":"1.10","__type":"decimal.Decimal"})");
    expect_round_trip(Links{.mirror = Url::parse("git+ssh://m.invalid/r.git"),
                            .price = Decimal::parse("-0.000"),
                            .rates = {Decimal::parse("1E+3"), Decimal::parse("NaN")}},
                      "");
    const std::any by_markers =
        typed_json::deserialize_from_json(R"({"value":"2.50","__type":"decimal.Decimal"})");
    ASSERT_EQ(by_markers.type(), typeid(Decimal));
    EXPECT_EQ(std::any_cast<Decimal>(by_markers).text(), "2.50");
    // A text that is no such value is refused, not kept.
    EXPECT_THROW(
        typed_json::deserialize_from_json_with_type<Url>(R"({"value":"no scheme","__type":"url.URL"})"),
        typed_json::SerializationError);
    EXPECT_THROW(typed_json::deserialize_from_json_with_type<Decimal>(
                     R"({"value":"1.2.3","__type":"decimal.Decimal"})"),
                 typed_json::SerializationError);
}

TEST_F(TypedJsonTest, AnLruCacheIsWrittenAsAMappingAndComesBackEmpty) {
    LruCache<std::string, int> cache(2);
    cache.put("a", 1);
    cache.put("b", 2);
    const std::string text = typed_json::serialize_to_json(cache);
    EXPECT_EQ(text, R"({"__type":"telvo_core.lru_cache.LRUCache","__entries":[["a",1],["b",2]]})");
    const auto again = typed_json::deserialize_from_json_with_type<LruCache<std::string, int>>(text);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.capacity(), typed_json::kLruCacheReadCapacity);
    const std::any by_markers = typed_json::deserialize_from_json(text);
    ASSERT_EQ(by_markers.type(), typeid(LruCache<std::string, std::any>));
    using AnyLruCache = LruCache<std::string, std::any>;
    EXPECT_TRUE(std::any_cast<const AnyLruCache&>(by_markers).empty());
    // The frontend sees a plain object.
    EXPECT_EQ(typed_json::serialize_to_json(cache, {.for_javascript = true}), R"({"a":1,"b":2})");
}

TEST_F(TypedJsonTest, FrontendModeAddsComputedPropertiesAndComputesCachedOnesOnce) {
    int computations = 0;
    const Box box{.width_cm = 3, .height_cm = 4, .label_computations = &computations};
    EXPECT_EQ(typed_json::serialize_to_json(box, {.for_javascript = true}),
              R"({"__type":"tests.Box","widthCm":3,"heightCm":4,"areaCm2":12,"sizeLabel":"3x4"})");
    EXPECT_EQ(typed_json::serialize_to_json(box, {.is_reversible = false, .for_javascript = true}),
              R"({"widthCm":3,"heightCm":4,"areaCm2":12,"sizeLabel":"3x4"})");
    EXPECT_EQ(computations, 1);
    // Reversible output holds the fields only, and reads back.
    const std::string reversible = typed_json::serialize_to_json(box);
    EXPECT_EQ(reversible, R"({"__type":"tests.Box","width_cm":3,"height_cm":4})");
    EXPECT_EQ(typed_json::deserialize_from_json_with_type<Box>(reversible), box);
    // A copy computes its own value once.
    const Box copy = box;
    EXPECT_EQ(typed_json::get_serializable_properties(copy),
              json::parse_text(R"({"area_cm2":12,"size_label":"3x4"})", "t"));
    EXPECT_EQ(computations, 2);

    EXPECT_EQ(typed_json::serialize_to_json(Span{.first_line = 3, .last_line = 5}, {.for_javascript = true}),
              R"({"__type":"tests.Span","firstLine":3,"lastLine":5,"lineCount":3})");
    EXPECT_TRUE(typed_json::is_serializable_property<Box>("size_label"));
    EXPECT_TRUE(typed_json::is_serializable_property<Span>("line_count"));
    EXPECT_FALSE(typed_json::is_serializable_property<Box>("width_cm"));
    EXPECT_FALSE(typed_json::is_serializable_property<Point>("x"));
}

TEST_F(TypedJsonTest, TimeWithoutZoneComesBackAsTheSameLocalTime) {
    const LocalTime local = std::chrono::local_days(std::chrono::year(2024) / 7 / 1) +
                            std::chrono::hours(13) + std::chrono::microseconds(250);
    const std::string text = typed_json::serialize_to_json(local);
    EXPECT_THAT(text, HasSubstr(R"("tzaware":false)"));
    EXPECT_EQ(typed_json::deserialize_from_json_with_type<LocalTime>(text), local);
}

TEST_F(TypedJsonTest, ReadingByMarkersAloneGivesTheRegisteredType) {
    const std::any value = typed_json::deserialize_from_json(typed_json::serialize_to_json(everything()));
    ASSERT_EQ(value.type(), typeid(Everything));
    EXPECT_EQ(std::any_cast<Everything>(value), everything());

    const std::any tuple = typed_json::deserialize_from_json(R"({"value":[1,"x"],"__type":"tuple"})");
    ASSERT_EQ(tuple.type(), typeid(std::vector<std::any>));
    EXPECT_EQ(std::any_cast<std::string>(std::any_cast<std::vector<std::any>>(tuple)[1]), "x");
}

TEST_F(TypedJsonTest, UnregisteredTypesAreRefused) {
    const struct {
        const char* name;
        const char* text;
    } rows[] = {
        {"top level", R"({"__type":"os.system","value":"rm -rf /"})"},
        {"inside a list", R"([1, {"__type":"subprocess.Popen"}])"},
        {"generic marker", R"({"__type":"builtins.eval[str]"})"},
        {"marker not a string", R"({"__type":3})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(typed_json::deserialize_from_json(row.text), typed_json::SerializationError);
    }
    // Inside a typed read, where the declared type would otherwise be used.
    EXPECT_THAT(
        [] { typed_json::deserialize_from_json_with_type<Point>(R"({"__type":"tests.Nope","x":1})"); },
        ::testing::ThrowsMessage<typed_json::SerializationError>(
            HasSubstr("Type marker 'tests.Nope' names no type registered for typed JSON")));
    // A registered marker of another type.
    EXPECT_THAT(
        [] { typed_json::deserialize_from_json_with_type<Point>(R"({"__type":"tests.WithDictField"})"); },
        ::testing::ThrowsMessage<typed_json::SerializationError>(HasSubstr(
            "Tried to deserialize into type tests.Point, but got object of type tests.WithDictField")));
    EXPECT_THROW(typed_json::serialize_to_json(Unregistered{1}), typed_json::SerializationError);
}

TEST_F(TypedJsonTest, OneWayModesDropMarkersAndCamelCaseOnlyRecordKeys) {
    const WithDictField value{.snake_name = "n", .the_map = {{"keep_this_key", 1}}};
    EXPECT_EQ(typed_json::serialize_to_json(value, {.for_javascript = true}),
              R"({"__type":"tests.WithDictField","snakeName":"n","theMap":{"keep_this_key":1}})");
    const json::Json plain = typed_json::serialize_to_dict(everything(), {.is_reversible = false});
    EXPECT_THAT(plain.dump(), ::testing::Not(HasSubstr("__type")));
    EXPECT_EQ(plain["where"], "/tmp/some where");
    EXPECT_EQ(plain["id"], "018f00112233445566778899aabbccdd");
}

TEST_F(TypedJsonTest, ExclusionLeavesFieldsOutAndDefaultsReplaceThem) {
    const WithCache value{.name = "n", .scratch = "s", .cache = {1, 2}};
    EXPECT_EQ(
        typed_json::serialize_to_json(value, {.is_reversible = false, .exclude_dont_serialize_fields = true}),
        R"({"name":"n","cache":[1,2]})");
    const std::string text =
        typed_json::serialize_to_json(value, {.use_defaults_for_unserializable_fields = true});
    EXPECT_EQ(text, R"({"__type":"tests.WithCache","name":"n","scratch":"s","cache":[]})");
    EXPECT_EQ(typed_json::deserialize_from_json_with_type<WithCache>(text),
              (WithCache{.name = "n", .scratch = "s"}));
}

TEST_F(TypedJsonTest, ForbiddenFlagCombinationsFailBeforeWriting) {
    EXPECT_THAT([] { typed_json::serialize_to_json(1, {.exclude_dont_serialize_fields = true}); },
                ::testing::ThrowsMessage<typed_json::SerializationError>(
                    HasSubstr("Cannot deserialize object when excluding do-not-serialize fields")));
    EXPECT_THAT(
        [] {
            typed_json::serialize_to_json(
                1, {.is_reversible = false, .use_defaults_for_unserializable_fields = true});
        },
        ::testing::ThrowsMessage<typed_json::SerializationError>(
            HasSubstr("Cannot restructure inputs if is_reversible=False")));
    EXPECT_THAT(
        [] {
            typed_json::serialize_to_json(
                1, {.exclude_dont_serialize_fields = true, .use_defaults_for_unserializable_fields = true});
        },
        ::testing::ThrowsMessage<typed_json::SerializationError>(
            HasSubstr("Expected exactly one flag to be set")));
}

TEST_F(TypedJsonTest, MalformedInputIsASerializationError) {
    for (const char* text :
         {"{", R"({"__type":"bytes","value":"a"})", R"({"__type":"uuid.UUID","value":"xyz"})",
          R"({"__type":"tuple","value":[1]})"}) {
        SCOPED_TRACE(text);
        using Pair = std::tuple<int, int>;
        EXPECT_THROW(typed_json::deserialize_from_json_with_type<Pair>(text), typed_json::SerializationError);
    }
}

}  // namespace
}  // namespace drovanel
