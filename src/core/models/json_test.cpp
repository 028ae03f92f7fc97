#include "core/models/json.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/ids/object_ids.hpp"
#include "core/models/tagged_json.hpp"

namespace drovanel::json_test {

enum class Color { RED, DARK_BLUE };
BOOST_DESCRIBE_ENUM(Color, RED, DARK_BLUE)

struct Inner {
    static constexpr std::string_view required_fields[] = {"item_count"};
    int item_count;
    std::optional<std::string> display_name = "unnamed";
    bool operator==(const Inner&) const = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (item_count, display_name))

struct Outer {
    Inner first_inner{1};
    std::vector<Inner> more_inners;
    std::map<std::string, int> free_form_counts;
    Color main_color = Color::RED;
    Timestamp created_at{};
    bool operator==(const Outer&) const = default;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (first_inner, more_inners, free_form_counts, main_color, created_at))

struct FrozenPoint {
    static constexpr auto model_kind = ModelKind::FROZEN;
    int x_value = 0;
    bool operator==(const FrozenPoint&) const = default;
};
BOOST_DESCRIBE_STRUCT(FrozenPoint, (), (x_value))

struct MutableCounter {
    static constexpr auto model_kind = ModelKind::MUTABLE;
    int count_value = 0;
};
BOOST_DESCRIBE_STRUCT(MutableCounter, (), (count_value))

struct DogRecord {
    static constexpr std::string_view object_type = "DogRecord";
    std::string bark_sound = "woof";
    bool operator==(const DogRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(DogRecord, (), (bark_sound))

struct CatRecord {
    static constexpr std::string_view object_type = "CatRecord";
    int life_count = 9;
    bool operator==(const CatRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(CatRecord, (), (life_count))

using Pet = std::variant<DogRecord, CatRecord>;

struct Owner {
    Pet pet = DogRecord{};
    bool operator==(const Owner&) const = default;
};
BOOST_DESCRIBE_STRUCT(Owner, (), (pet))

struct Range {
    int low = 0;
    int high = 0;
    void validate() const {
        if (low > high) throw ValidationError("Range", {{"", "low must not exceed high"}});
    }
    bool operator==(const Range&) const = default;
};
BOOST_DESCRIBE_STRUCT(Range, (), (low, high))

// Told apart by "shape_kind" instead of object_type.
struct SquareShape {
    static constexpr Discriminator discriminator{"shape_kind", "square"};
    double side_length = 1.0;
    bool operator==(const SquareShape&) const = default;
};
BOOST_DESCRIBE_STRUCT(SquareShape, (), (side_length))

struct CircleShape {
    static constexpr Discriminator discriminator{"shape_kind", "circle"};
    double radius = 1.0;
    bool operator==(const CircleShape&) const = default;
};
BOOST_DESCRIBE_STRUCT(CircleShape, (), (radius))

struct Drawing {
    std::variant<SquareShape, CircleShape> shape;
    bool operator==(const Drawing&) const = default;
};
BOOST_DESCRIBE_STRUCT(Drawing, (), (shape))

// A default made anew for every record, like a fresh id.
int stamp_counter = 0;
std::optional<std::string> next_stamp() {
    return "stamp-" + std::to_string(++stamp_counter);
}

struct Stamped {
    std::optional<std::string> stamp = next_stamp();
    bool operator==(const Stamped&) const = default;
};
BOOST_DESCRIBE_STRUCT(Stamped, (), (stamp))

struct PetFamily {
    using Base = void;
    using Members = boost::mp11::mp_list<DogRecord, CatRecord>;
};

json::Json parse(std::string_view text) {
    return json::Json::parse(text);
}

// The failing locations of a load, or an empty list when it succeeds.
template <class T>
std::vector<std::string> failing_locations(std::string_view text) {
    try {
        (void)model_load_json<T>(text);
    } catch (const ValidationError& error) {
        std::vector<std::string> locations;
        for (const auto& issue : error.issues()) locations.push_back(issue.location);
        return locations;
    }
    return {};
}

TEST(Json, KeyCaseRoundTripsAtTwoLevelsAndLeavesFreeFormKeysAlone) {
    Outer outer{
        .first_inner = {.item_count = 3, .display_name = std::nullopt},
        .more_inners = {{.item_count = 4}},
        .free_form_counts = {{"snake_key", 1}, {"camelKey", 2}},
        .main_color = Color::DARK_BLUE,
    };
    std::string snake = model_dump_json(outer);
    std::string camel = model_dump_json(outer, {.is_camel_case = true});
    EXPECT_EQ(snake, R"({"first_inner":{"item_count":3,"display_name":null},"more_inners":[{"item_count":4,)"
                     R"("display_name":"unnamed"}],"free_form_counts":{"camelKey":2,"snake_key":1},)"
                     R"("main_color":"DARK_BLUE","created_at":"1970-01-01T00:00:00.000000+00:00"})");
    EXPECT_EQ(camel, R"({"firstInner":{"itemCount":3,"displayName":null},"moreInners":[{"itemCount":4,)"
                     R"("displayName":"unnamed"}],"freeFormCounts":{"camelKey":2,"snake_key":1},)"
                     R"("mainColor":"DARK_BLUE","createdAt":"1970-01-01T00:00:00.000000+00:00"})");
    EXPECT_EQ(model_load_json<Outer>(snake), outer);
    EXPECT_EQ(model_load_json<Outer>(camel), outer);
}

TEST(Json, SnakeCaseWinsWhenBothSpellingsAreGiven) {
    auto inner = model_load_json<Inner>(R"({"itemCount": 1, "item_count": 2})");
    EXPECT_EQ(inner.item_count, 2);
}

TEST(Json, UnknownKeysAreDroppedBySerializableAndRefusedByFrozenAndMutableRecords) {
    auto inner = model_load_json<Inner>(R"({"item_count": 1, "surprise": true})");
    EXPECT_EQ(model_dump_json(inner), R"({"item_count":1,"display_name":"unnamed"})");

    EXPECT_EQ(failing_locations<FrozenPoint>(R"({"x_value": 1, "surprise": true})"),
              std::vector<std::string>{"surprise"});
    EXPECT_EQ(failing_locations<MutableCounter>(R"({"count_value": 1, "extra": 2})"),
              std::vector<std::string>{"extra"});
    // Frozen records take field names only, so a camelCase alias is an unknown key.
    EXPECT_EQ(failing_locations<FrozenPoint>(R"({"xValue": 1})"), std::vector<std::string>{"xValue"});
}

TEST(Json, RequiredDefaultedAndNullableFields) {
    struct Row {
        const char* name;
        const char* input;
        std::optional<Inner> expected;  // absent: the load must fail
    };
    const std::vector<Row> rows = {
        {"required field missing", R"({})", std::nullopt},
        {"defaulted field absent keeps its default", R"({"item_count": 1})", Inner{1, "unnamed"}},
        {"explicit null clears a nullable field", R"({"item_count": 1, "display_name": null})",
         Inner{1, std::nullopt}},
        {"null for a non-nullable field", R"({"item_count": null})", std::nullopt},
        {"string for an integer", R"({"item_count": "1"})", std::nullopt},
        {"integral float is an integer", R"({"item_count": 2.0})", Inner{2, "unnamed"}},
        {"fractional float is not", R"({"item_count": 2.5})", std::nullopt},
        {"out of range", R"({"item_count": 4294967296})", std::nullopt},
        {"not an object", R"([1])", std::nullopt},
        {"malformed JSON", R"({"item_count": )", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.expected) {
            EXPECT_EQ(model_load_json<Inner>(row.input), *row.expected);
        } else {
            EXPECT_THROW((void)model_load_json<Inner>(row.input), ValidationError);
        }
    }
}

TEST(Json, IntegralFloatsLoadOnlyWithinTheIntegerType) {
    struct Row {
        const char* name;
        double input;
        std::optional<std::uint64_t> expected;  // absent: the load must fail
    };
    const std::vector<Row> rows = {
        {"above the signed range", 1e19, 10'000'000'000'000'000'000ULL},
        {"far above every range", 1e300, std::nullopt},
        {"below zero", -1.0, std::nullopt},
        {"far below every range", -1e300, std::nullopt},
        {"infinite", std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.expected) {
            EXPECT_EQ(model_load<std::uint64_t>(json::Json(row.input)), *row.expected);
        } else {
            EXPECT_THROW((void)model_load<std::uint64_t>(json::Json(row.input)), ValidationError);
        }
        if (std::abs(row.input) > 1e18) {
            EXPECT_THROW((void)model_load<std::int64_t>(json::Json(row.input)), ValidationError);
        }
    }
}

TEST(Json, MalformedTextIsNotRepeatedInTheError) {
    struct Row {
        const char* name;
        const char* input;
    };
    const std::vector<Row> rows = {
        {"unterminated string", R"({"item_count": 1, "display_name": "sk-ant-0123)"},
        {"line break inside a string", "{\"item_count\": 1, \"display_name\": \"sk-ant-0123\n\"}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            (void)model_load_json<Inner>(row.input);
            ADD_FAILURE() << "loaded";
        } catch (const ValidationError& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("Invalid JSON"), std::string::npos) << text;
            EXPECT_EQ(text.find("sk-ant"), std::string::npos) << text;
        }
    }
}

TEST(Json, ValidationErrorsNameEveryFailingFieldPath) {
    auto locations = failing_locations<Outer>(
        R"({"first_inner": {}, "more_inners": [{"item_count": 1}, {"item_count": "x"}],
            "main_color": "GREEN", "free_form_counts": {"a": true}, "created_at": "yesterday"})");
    EXPECT_EQ(locations, (std::vector<std::string>{"first_inner.item_count", "more_inners[1].item_count",
                                                   "free_form_counts.a", "main_color", "created_at"}));
    try {
        (void)model_load_json<Outer>(R"({"first_inner": {}})");
        FAIL();
    } catch (const ValidationError& error) {
        EXPECT_EQ(error.type_name(), "Outer");
        EXPECT_STREQ(error.what(), "1 validation error for Outer\nfirst_inner.item_count\n  Field required");
    }
}

TEST(Json, UnionsAreDiscriminatedByObjectType) {
    struct Row {
        const char* name;
        const char* input;
        std::optional<Pet> expected;
    };
    const std::vector<Row> rows = {
        {"snake tag", R"({"pet": {"object_type": "CatRecord", "life_count": 3}})", CatRecord{3}},
        {"camel tag", R"({"pet": {"objectType": "CatRecord", "lifeCount": 4}})", CatRecord{4}},
        {"object_type wins over objectType",
         R"({"pet": {"objectType": "CatRecord", "object_type": "DogRecord"}})", DogRecord{}},
        {"unknown tag", R"({"pet": {"object_type": "FishRecord"}})", std::nullopt},
        {"missing tag", R"({"pet": {"life_count": 3}})", std::nullopt},
        {"tag of the wrong type", R"({"pet": {"object_type": 7}})", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.expected) {
            EXPECT_EQ(model_load_json<Owner>(row.input).pet, *row.expected);
        } else {
            EXPECT_EQ(failing_locations<Owner>(row.input), std::vector<std::string>{"pet"});
        }
    }
    EXPECT_EQ(model_dump_json(Owner{CatRecord{2}}), R"({"pet":{"object_type":"CatRecord","life_count":2}})");
    EXPECT_EQ(model_dump_json(Owner{CatRecord{2}}, {.is_camel_case = true}),
              R"({"pet":{"objectType":"CatRecord","lifeCount":2}})");
}

TEST(Json, UnionsCanBeDiscriminatedByAnotherKey) {
    struct Row {
        const char* name;
        const char* input;
        std::optional<std::variant<SquareShape, CircleShape>> expected;
    };
    const std::vector<Row> rows = {
        {"snake key", R"({"shape": {"shape_kind": "circle", "radius": 2}})", CircleShape{2}},
        {"camel key", R"({"shape": {"shapeKind": "square", "sideLength": 3}})", SquareShape{3}},
        {"snake key wins", R"({"shape": {"shapeKind": "square", "shape_kind": "circle"}})", CircleShape{}},
        {"object_type is not the key", R"({"shape": {"object_type": "circle"}})", std::nullopt},
        {"unknown value", R"({"shape": {"shape_kind": "triangle"}})", std::nullopt},
        {"value of the wrong type", R"({"shape": {"shape_kind": 1}})", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.expected) {
            EXPECT_EQ(model_load_json<Drawing>(row.input).shape, *row.expected);
        } else {
            EXPECT_EQ(failing_locations<Drawing>(row.input), std::vector<std::string>{"shape"});
        }
    }
    // Written first, in the key case asked for, by both writers.
    const Drawing drawing{CircleShape{2.5}};
    EXPECT_EQ(model_dump_json(drawing), R"({"shape":{"shape_kind":"circle","radius":2.5}})");
    EXPECT_EQ(model_dump_json(drawing, {.is_camel_case = true}),
              R"({"shape":{"shapeKind":"circle","radius":2.5}})");
    EXPECT_EQ(json::to_text(model_dump(drawing, {.is_camel_case = true})),
              model_dump_json(drawing, {.is_camel_case = true}));
    // A member loaded on its own refuses another member's value; without the key it is itself.
    EXPECT_EQ(failing_locations<SquareShape>(R"({"shape_kind": "circle"})"),
              std::vector<std::string>{"shape_kind"});
    EXPECT_EQ(model_load_json<SquareShape>(R"({"side_length": 4})"), SquareShape{4});
}

TEST(Json, AnAbsentFieldGetsItsDefaultAnewWhileAnExplicitNullStaysNull) {
    const Stamped first = model_load_json<Stamped>("{}");
    const Stamped second = model_load_json<Stamped>("{}");
    ASSERT_TRUE(first.stamp && second.stamp);
    EXPECT_NE(*first.stamp, *second.stamp);
    EXPECT_EQ(model_load_json<Stamped>(R"({"stamp": null})").stamp, std::nullopt);
    EXPECT_EQ(model_load_json<Stamped>(R"({"stamp": "kept"})").stamp, "kept");
    // Null survives a round trip; it never turns back into a fresh default.
    EXPECT_EQ(model_load_json<Stamped>(model_dump_json(Stamped{std::nullopt})).stamp, std::nullopt);
}

TEST(Json, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
    for (int width : {3, 40}) {
        SCOPED_TRACE(width);
        std::string text = R"({"dup":1)";
        for (int i = 0; i < width; ++i) text += fmt::format(R"(,"k{}":{})", i, i);
        text += R"(,"dup":{"inner":2},"k0":"last"})";
        const json::Json parsed = json::parse_text(text, "Row");
        EXPECT_EQ(parsed, json::Json::parse(text));
        EXPECT_EQ(parsed.size(), static_cast<std::size_t>(width) + 1);
        EXPECT_EQ(parsed.begin().key(), "dup");
        EXPECT_EQ(parsed.at("dup"), json::Json({{"inner", 2}}));
        EXPECT_EQ(parsed.at("k0"), "last");
    }
}

// The same tree down to each number's type, key order and float sign.
void expect_identical(const json::Json& a, const json::Json& b, const std::string& where = "$") {
    ASSERT_EQ(a.type_name(), b.type_name()) << where;
    ASSERT_EQ(a.is_number_unsigned(), b.is_number_unsigned()) << where;
    ASSERT_EQ(a.is_number_integer(), b.is_number_integer()) << where;
    if (a.is_object()) {
        ASSERT_EQ(a.size(), b.size()) << where;
        auto other = b.items().begin();
        for (const auto& member : a.items()) {
            ASSERT_EQ(member.key(), other.key()) << where;
            expect_identical(member.value(), other.value(), where + "." + member.key());
            ++other;
        }
    } else if (a.is_array()) {
        ASSERT_EQ(a.size(), b.size()) << where;
        for (std::size_t i = 0; i < a.size(); ++i)
            expect_identical(a[i], b[i], fmt::format("{}[{}]", where, i));
    } else if (a.is_number_float()) {
        EXPECT_EQ(a.get<double>(), b.get<double>()) << where;
        EXPECT_EQ(std::signbit(a.get<double>()), std::signbit(b.get<double>())) << where;
    } else {
        EXPECT_EQ(a, b) << where;
    }
}

TEST(Json, ParsedTextIsExactlyWhatNlohmannAloneGives) {
    const std::string deep_ok = std::string(500, '[') + std::string(500, ']');
    const std::string too_deep = std::string(600, '[') + std::string(600, ']');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a stored message", R"({"object_type":"ChatInputUserMessage","text":"h\u00e9llo \"q\" \\ \n\t",)"
                             R"("files":[],"model_name":"claude-4-sonnet","n":{"a":[1,2.5,-3,1e-7]}})"},
        {"unsigned, signed and beyond int64", R"([0, 7, -7, 9223372036854775807, 9223372036854775808,)"
                                              R"( 18446744073709551615, -9223372036854775808])"},
        {"beyond uint64 and double", R"([18446744073709551616, -9223372036854775809, 1e400])"},
        {"negative zeros", R"({"i": -0, "f": -0.0, "e": -0e3, "z": 0, "t": "a: -0"})"},
        {"a date beside a zero", R"({"at": "2026-01-02", "count": 0})"},
        {"repeated keys", R"({"a":1,"b":2,"a":{"c":3}})"},
        {"escapes and surrogates", R"(["\u0000", "\ud83d\ude80", "\u00e9", "\/"])"},
        {"nesting at the limit", deep_ok},
        {"nesting past the limit", too_deep},
        {"a lone surrogate", R"(["\udc00"])"},
        {"invalid UTF-8", "[\"\xff\"]"},
        {"a byte order mark", "\xEF\xBB\xBF{\"a\":1}"},
        {"trailing text", R"({"a":1} x)"},
        {"empty", ""},
        {"a scalar", "  12.5  "},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        std::optional<json::Json> fast;
        std::optional<json::Json> reference;
        std::string fast_failure;
        std::string reference_failure;
        try {
            fast = json::parse_text(text, "Row");
        } catch (const ValidationError& error) {
            fast_failure = error.what();
        }
        try {
            reference = json::detail::parse_text_reference(text, "Row");
        } catch (const ValidationError& error) {
            reference_failure = error.what();
        }
        EXPECT_EQ(fast_failure, reference_failure);
        ASSERT_EQ(fast.has_value(), reference.has_value());
        if (fast) expect_identical(*fast, *reference);
    }
}

// A field of every kind the fast load takes apart, and some it hands to nlohmann.
struct EveryKind {
    std::optional<int> maybe_count;
    std::optional<Inner> maybe_inner;
    Inner inner{7, "seven"};
    Pet pet = DogRecord{};
    std::variant<SquareShape, CircleShape> shape;
    Tagged<PetFamily> family_pet = CatRecord{};
    std::vector<Inner> inners;
    std::map<std::string, std::vector<int>> lists_by_name;
    std::set<std::string> labels;
    std::int64_t big = 0;
    std::uint64_t huge = 0;
    std::int8_t tiny = 0;
    double ratio = 0;
    float narrow = 0;
    std::string text;
    Color color = Color::RED;
    Timestamp at{};
    json::Json free_form;
    std::shared_ptr<const Inner> shared;
    std::variant<int, std::string> loose = 0;
    std::map<int, std::string> by_number;
    std::tuple<int, std::string> pair;
    Range range;
    FrozenPoint point;
};
BOOST_DESCRIBE_STRUCT(EveryKind, (),
                      (maybe_count, maybe_inner, inner, pet, shape, family_pet, inners, lists_by_name, labels,
                       big, huge, tiny, ratio, narrow, text, color, at, free_form, shared, loose, by_number,
                       pair, range, point))

TEST(Json, RecordsLoadFromTheFastParserExactlyAsThroughNlohmann) {
    const std::string full =
        R"({"maybe_count": 3, "maybeInner": {"item_count": 1, "display_name": null},)"
        R"( "inner": {"item_count": 2}, "pet": {"object_type": "CatRecord", "life_count": 8},)"
        R"( "shape": {"shape_kind": "circle", "radius": 2.5}, "familyPet": {"objectType": "DogRecord"},)"
        R"( "inners": [{"item_count": 4}, {"itemCount": 5, "displayName": "five"}],)"
        R"( "lists_by_name": {"b": [1, 2], "a": [], "\u00e9\ud83d\ude80": [-1]}, "labels": ["y", "x", "y"],)"
        R"( "big": -9223372036854775808, "huge": 18446744073709551615, "tiny": -128.0, "ratio": 1e-7,)"
        R"( "narrow": 3, "text": "h\u00e9llo \"q\" \\ \n\t \u0001 \ud83d\ude80", "color": "DARK_BLUE",)"
        R"( "at": "2026-12-14T13:57:18.123456+02:00", "free_form": {"n": [0, 1.5, -3, 18446744073709551615],)"
        R"( "s": "x", "o": {}}, "shared": {"item_count": 6}, "loose": "text", "by_number": {"2": "two"},)"
        R"( "pair": [1, "one"], "range": {"low": 1, "high": 2}, "point": {"x_value": 3}, "unknown": [[{}]]})";
    const std::string deep = R"({"free_form": )" + std::string(300, '[') + std::string(300, ']') + "}";
    const std::string too_deep = R"({"free_form": )" + std::string(600, '[') + std::string(600, ']') + "}";
    struct Case {
        std::string name;
        std::string text;
        bool is_fast;  // whether the fast path itself gives the record
    };
    const std::vector<Case> cases = {
        {"every kind", full, true},
        {"all defaults", "{}", true},
        {"explicit nulls", R"({"maybe_count": null, "maybe_inner": null, "shared": null})", true},
        {"numbers at the edges", R"({"big": 9223372036854775807, "huge": 0, "tiny": 127, "ratio": -1.5e300})",
         true},
        {"a text where a number belongs", R"({"maybe_count": "3"})", false},
        {"an integer past its type", R"({"tiny": 128})", false},
        {"a fraction for an integer", R"({"big": 1.5})", false},
        {"an integer past uint64", R"({"huge": 18446744073709551616})", false},
        {"a negative unsigned", R"({"huge": -1})", false},
        {"an unknown tag", R"({"pet": {"object_type": "FishRecord"}})", false},
        {"a missing tag", R"({"pet": {"life_count": 1}})", false},
        {"a tag that is no string", R"({"family_pet": {"object_type": 1}})", false},
        {"another member's discriminator", R"({"shape": {"shape_kind": "oval"}})", false},
        {"a required field missing", R"({"inners": [{"display_name": "x"}]})", false},
        {"a repeated key", R"({"text": "a", "text": "b", "inner": {"item_count": 1, "item_count": 2}})",
         false},
        {"a key the frozen record refuses", R"({"point": {"x_value": 1, "y_value": 2}})", false},
        {"a key the frozen record refuses, first", R"({"point": {"y_value": 2, "x_value": 1}})", false},
        {"a frozen record's field in camelCase", R"({"point": {"xValue": 1}})", false},
        {"a number for an optional text", R"({"maybe_inner": {"item_count": 1, "display_name": 5}})", false},
        {"a record its own check refuses", R"({"range": {"low": 3, "high": 2}})", false},
        {"a negative zero", R"({"big": -0, "free_form": [-0]})", false},
        {"an unknown enum member", R"({"color": "GREEN"})", false},
        {"a malformed time", R"({"at": "yesterday"})", false},
        {"a loose union's second member", R"({"loose": 5})", true},
        {"a loose union matching none", R"({"loose": [1]})", false},
        {"a tuple of the wrong size", R"({"pair": [1]})", false},
        {"nested deep, within the limit", deep, false},
        {"nested past the limit", too_deep, false},
        {"malformed text", R"({"text": "a")", false},
        {"invalid UTF-8", "{\"text\": \"\xff\"}", false},
        {"not an object", "[1]", false},
    };
    for (const auto& [name, text, is_fast] : cases) {
        SCOPED_TRACE(name);
        std::optional<EveryKind> reference;
        std::string reference_failure;
        try {
            reference = model_load<EveryKind>(json::detail::parse_text_reference(text, "EveryKind"));
        } catch (const ValidationError& error) {
            reference_failure = error.what();
        }
        const std::optional<EveryKind> fast = json::detail::load_text_fast<EveryKind>(text);
        EXPECT_EQ(fast.has_value(), is_fast);
        if (fast) {
            ASSERT_TRUE(reference) << reference_failure;
            EXPECT_EQ(model_dump_json(*fast), model_dump_json(*reference));
        }
        std::optional<EveryKind> loaded;
        std::string failure;
        try {
            loaded = model_load_json<EveryKind>(text);
        } catch (const ValidationError& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, reference_failure);
        ASSERT_EQ(loaded.has_value(), reference.has_value());
        if (loaded) {
            EXPECT_EQ(model_dump_json(*loaded), model_dump_json(*reference));
        }
    }
}

// A load through a tree may parse text of its own while the fast document is in use.
struct Reparsing {
    std::string text;
    bool operator==(const Reparsing&) const = default;
};

}  // namespace drovanel::json_test

namespace drovanel::json {
template <>
struct Traits<json_test::Reparsing> {
    static Json dump(const json_test::Reparsing& value, const DumpOptions&) { return value.text; }
    static json_test::Reparsing load(const Json& json, LoadContext& context) {
        context.expect(json.is_string(), "a string", json);
        // The string holds a record of its own.
        return {model_load_json<json_test::Inner>(json.get<std::string>()).display_name.value_or("")};
    }
};
}  // namespace drovanel::json

namespace drovanel::json_test {

struct HoldsReparsing {
    Reparsing first;
    std::string after;
    bool operator==(const HoldsReparsing&) const = default;
};
BOOST_DESCRIBE_STRUCT(HoldsReparsing, (), (first, after))

TEST(Json, AFastLoadSurvivesALoadThatParsesTextOfItsOwn) {
    const auto loaded = model_load_json<HoldsReparsing>(
        R"({"first": "{\"item_count\": 1, \"display_name\": \"inside\"}", "after": "outside"})");
    EXPECT_EQ(loaded, (HoldsReparsing{{"inside"}, "outside"}));
}

TEST(Json, ARecordRefusesAnotherRecordsTag) {
    EXPECT_EQ(failing_locations<CatRecord>(R"({"object_type": "DogRecord"})"),
              std::vector<std::string>{"object_type"});
}

TEST(Json, TaggedFamilyLoadsEachMemberByItsTag) {
    using AnyPet = Tagged<PetFamily>;
    json::LoadContext context("AnyPet");
    AnyPet cat = AnyPet::load(parse(R"({"objectType": "CatRecord", "lifeCount": 5})"), context);
    ASSERT_TRUE(cat.holds<CatRecord>());
    EXPECT_EQ(cat.get_if<CatRecord>()->life_count, 5);
    EXPECT_EQ(cat.get_if<DogRecord>(), nullptr);
    EXPECT_EQ(cat, AnyPet(CatRecord{5}));
    EXPECT_FALSE(cat == AnyPet(CatRecord{6}));
    EXPECT_EQ(
        model_dump_json(std::vector<AnyPet>{cat, DogRecord{"yip"}}),
        R"([{"object_type":"CatRecord","life_count":5},{"object_type":"DogRecord","bark_sound":"yip"}])");
    EXPECT_THROW((void)AnyPet::load(parse(R"({"object_type": "FishRecord"})"), context), ValidationError);
}

// Records with ids of their own, at every depth a loader makes records: a field, an optional, a
// list, a member of a tagged family.
struct Ticket {
    TaskID ticket_id;
    std::string title;
    bool operator==(const Ticket&) const = default;
};
BOOST_DESCRIBE_STRUCT(Ticket, (), (ticket_id, title))

struct TicketNote {
    static constexpr std::string_view object_type = "TicketNote";
    TaskID note_id;
    bool operator==(const TicketNote&) const = default;
};
BOOST_DESCRIBE_STRUCT(TicketNote, (), (note_id))

struct TicketFamily {
    using Base = void;
    using Members = boost::mp11::mp_list<TicketNote>;
};

struct Board {
    static constexpr std::string_view required_fields[] = {"name"};
    TaskID board_id;
    std::string name;
    Ticket first;
    std::optional<Ticket> pinned;
    std::vector<Ticket> tickets;
    std::optional<Tagged<TicketFamily>> note;
    bool operator==(const Board&) const = default;
};
BOOST_DESCRIBE_STRUCT(Board, (), (board_id, name, first, pinned, tickets, note))

TEST(Json, ALoadedRecordHoldsTheGivenIdsAndFreshOnesForTheMissingNeverAPlaceholder) {
    const std::string nil(kTypeIdSuffixLength, '0');
    const TaskID given;
    const std::string text =
        R"({"name": "b", "first": {"title": "f"}, "pinned": {"title": "p"}, "tickets": [)"
        R"({"ticket_id": ")" +
        given.str() + R"(", "title": "t"}, {"title": "u"}], "note": {"object_type": "TicketNote"}})";
    struct Case {
        std::string name;
        std::function<std::optional<Board>(const std::string&)> load;
    };
    const std::vector<Case> loads{
        {"fast", [](const std::string& input) { return json::detail::load_text_fast<Board>(input); }},
        {"through the tree",
         [](const std::string& input) { return model_load<Board>(json::Json::parse(input)); }},
    };
    for (const auto& [name, load] : loads) {
        SCOPED_TRACE(name);
        const std::optional<Board> board = load(text);
        ASSERT_TRUE(board.has_value());
        ASSERT_EQ(board->tickets.size(), 2u);
        ASSERT_TRUE(board->pinned && board->note && board->note->holds<TicketNote>());
        EXPECT_EQ(board->tickets[0].ticket_id, given);
        std::set<std::string> made;
        for (const TaskID& id : {board->board_id, board->first.ticket_id, board->pinned->ticket_id,
                                 board->tickets[1].ticket_id, board->note->get_if<TicketNote>()->note_id}) {
            EXPECT_NE(id.suffix(), nil);
            made.insert(id.str());
        }
        EXPECT_EQ(made.size(), 5u) << "each missing id is made anew";
        EXPECT_NE(load(text)->board_id, board->board_id);

        // A required field stays required, whatever the loader starts from.
        const std::string nameless = R"({"board_id": ")" + given.str() + R"("})";
        if (name == "fast") {
            EXPECT_FALSE(load(nameless).has_value());
        } else {
            EXPECT_THROW(load(nameless), ValidationError);
        }
        EXPECT_EQ(failing_locations<Board>(nameless), std::vector<std::string>{"name"});
        // Ids made outside a load are fresh again, after a load that failed too.
        EXPECT_NE(TaskID().suffix(), nil);
    }
}

TEST(Json, TimesReadBackToTheSameInstant) {
    using namespace std::chrono;
    struct Row {
        const char* text;
        Timestamp instant;
    };
    const Timestamp noon = sys_days{2026y / 12 / 14} + 12h;
    const std::vector<Row> rows = {
        {"2026-12-14T12:00:00+00:00", noon},
        {"2026-12-14T12:00:00Z", noon},
        {"2026-12-14T14:00:00+02:00", noon},
        {"2026-12-14T09:30:00-02:30", noon},
        {"2026-12-14T12:00:00.5+00:00", noon + 500ms},
        {"2026-12-14T12:00:00.123456789Z", noon + 123456us},
        // The shape this program writes (a blank for the T in SQLite columns), read in one pass.
        {"2026-12-14T12:00:00.000007+00:00", noon + 7us},
        {"2026-12-14 12:00:00.000007", noon + 7us},
        {"2026-12-14t12:00:00.000007Z", noon + 7us},
        {"2024-02-29T12:00:00.000000+00:00", sys_days{2024y / 2 / 29} + 12h},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto parsed = parse_iso8601(row.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, row.instant);
        EXPECT_EQ(parse_iso8601(format_iso8601(*parsed)), parsed);
    }
    for (const char* edge : {"0001-01-01T00:00:00.000000+00:00", "9999-12-31T23:59:59.999999+00:00"}) {
        SCOPED_TRACE(edge);
        auto parsed = parse_iso8601(edge);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(format_iso8601(*parsed), edge);
    }
    // The last two are in range before their offset but not after: they could not be written back.
    for (const char* bad :
         {"2026-13-01T00:00:00Z", "2026-12-14", "2026-12-14T12:00:00+0", "noon", "0000-01-01T00:30:00+01:00",
          "9999-12-31T23:30:00-01:00", "2026-02-29T12:00:00.000000+00:00", "2026-12-14T24:00:00.000000+00:00",
          "2026-12-14T12:60:00.000000", "2026-12-14T12:00:00.00000x+00:00",
          "0000-01-01T00:00:00.000000+00:00", "2026-12-14T12:00:00.000000+00:00 "}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_iso8601(bad).has_value());
    }
    auto now = get_current_time();
    EXPECT_EQ(model_load_json<Outer>(model_dump_json(Outer{.created_at = now})).created_at, now);
}

// Times in the shape this program writes are read by arithmetic of their own: every date of years
// around each leap rule reads as the calendar has it, and every day past a month's end is refused.
TEST(Json, WrittenTimesReadAsTheCalendarHasThem) {
    using namespace std::chrono;
    for (const int year :
         {1, 3, 4, 99, 100, 399, 400, 1600, 1900, 1969, 1970, 2000, 2023, 2024, 2100, 9999}) {
        for (unsigned month = 0; month <= 13; ++month) {
            for (unsigned day = 0; day <= 32; ++day) {
                const year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                          std::chrono::day{day}};
                const std::string text = fmt::format("{:04}-{:02}-{:02} 07:08:09.010203", year, month, day);
                SCOPED_TRACE(text);
                const std::optional<Timestamp> parsed = parse_iso8601(text);
                if (!date.ok()) {
                    EXPECT_FALSE(parsed.has_value());
                    continue;
                }
                ASSERT_TRUE(parsed.has_value());
                EXPECT_EQ(*parsed, sys_days{date} + 7h + 8min + 9s + 10203us);
                EXPECT_EQ(parse_iso8601(format_iso8601(*parsed)), parsed);
            }
        }
    }
}

TEST(Json, TextIsOneLineWithInvalidUtf8Replaced) {
    Inner inner{.item_count = 1, .display_name = std::string("line\nbreak \xff end")};
    std::string text = model_dump_json(inner);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(model_load_json<Inner>(text).display_name, "line\nbreak \xEF\xBF\xBD end");
}

struct FreeForm {
    json::Json data;
    std::vector<double> numbers;
    std::map<int, std::string> by_number;
    std::vector<Pet> pets;
    std::tuple<int, std::string> pair;
    std::uint64_t big = 0;
    std::int64_t negative = 0;
};
BOOST_DESCRIBE_STRUCT(FreeForm, (), (data, numbers, by_number, pets, pair, big, negative))

TEST(Json, TextIsWhatTheJsonTreeDumpsTo) {
    // The text is written straight from the record: it must be the tree's dump byte for byte.
    struct Row {
        const char* name;
        FreeForm value;
    };
    const std::vector<Row> rows = {
        {"defaults", {}},
        {"escapes and control characters",
         {.data = "quote\" back\\ \b\f\n\r\t \x01\x1f \x7f", .by_number = {{-3, "tab\tkey"}, {7, ""}}}},
        {"non-ASCII text, valid and not",
         {.data = {{"k\xC3\xBCy", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x90\x9E"}, {"bad", "a\xff\xC3(b\xED\xA0\x80"}},
          .by_number = {{1, "\xC3"}}}},
        {"numbers",
         {.data = {1e300, -0.0, 0.1, 123456789012345678.0},
          .numbers = {0.0, -0.0, 1.5, 1e-7, 1e21, 3.141592653589793, std::nan(""),
                      std::numeric_limits<double>::infinity()},
          .big = std::numeric_limits<std::uint64_t>::max(),
          .negative = std::numeric_limits<std::int64_t>::min()}},
        {"union and tuple", {.pets = {DogRecord{"grr"}, CatRecord{3}}, .pair = {-1, "x\"y"}}},
        {"a free-form tree of every kind",
         {.data = {{"empty object", json::Json::object()},
                   {"empty array", json::Json::array()},
                   {"nested",
                    {{"list", {nullptr, true, false, -7, 0U, 18446744073709551615ULL, 2.5, std::nan("")}},
                     {"k\"e\\y\n", {{"", "x"}}}}},
                   {"\xff bad key", json::Json::array({json::Json::object(), json::Json::array()})}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const json::DumpOptions options :
             {json::DumpOptions{}, json::DumpOptions{.is_camel_case = true, .is_secret_revealed = true}}) {
            EXPECT_EQ(model_dump_json(row.value, options), json::to_text(model_dump(row.value, options)));
        }
    }
    Outer outer;
    outer.more_inners.push_back({.item_count = 2, .display_name = std::nullopt});
    outer.free_form_counts["a"] = 1;
    outer.created_at = get_current_time();
    EXPECT_EQ(model_dump_json(outer), json::to_text(model_dump(outer)));
}

TEST(Json, InputThatCannotBeHeldIsRefusedWithTheFieldNamed) {
    struct Row {
        const char* name;
        std::string input;
        std::string location;
    };
    const std::string deep = "{\"data\":" + std::string(20'000, '[') + std::string(20'000, ']') + "}";
    std::string deep_location = "data";  // the record is the first level, each array one more
    for (std::size_t i = 1; i < json::kMaxNestingDepth; ++i) deep_location += "[0]";
    const std::vector<Row> rows = {
        {"number beyond double", R"({"data": {"big": 1e400}})", "data.big"},
        {"integer beyond every type", R"({"numbers": [1, )" + std::string(400, '9') + "]}", "numbers[1]"},
        {"nesting beyond the limit", deep, deep_location},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            (void)model_load_json<FreeForm>(row.input);
            ADD_FAILURE() << "loaded";
        } catch (const ValidationError& error) {
            ASSERT_EQ(error.issues().size(), 1u);
            EXPECT_EQ(error.issues()[0].location, row.location);
            EXPECT_EQ(error.issues()[0].message.rfind("Invalid JSON", 0), 0u) << error.issues()[0].message;
        }
    }
    const std::string at_limit = "{\"data\":" + std::string(json::kMaxNestingDepth - 1, '[') +
                                 std::string(json::kMaxNestingDepth - 1, ']') + "}";
    EXPECT_EQ(model_dump_json(model_load_json<FreeForm>(at_limit)).find(at_limit.substr(0, 20)), 0u);
}

TEST(Json, TaggedValueVisitsTheMemberItHolds) {
    using AnyPet = Tagged<PetFamily>;
    auto describe = [](const auto& pet) -> std::string {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(pet)>, CatRecord>) {
            return "cat with " + std::to_string(pet.life_count);
        } else {
            return "dog saying " + pet.bark_sound;
        }
    };
    EXPECT_EQ(AnyPet(CatRecord{4}).visit(describe), "cat with 4");
    EXPECT_EQ(AnyPet(DogRecord{"yip"}).visit(describe), "dog saying yip");
}

struct Undescribed {
    int kept = 0;
    int dropped = 0;
};
BOOST_DESCRIBE_STRUCT(Undescribed, (), (kept))

struct UndescribedOnPurpose {
    static constexpr bool has_undescribed_fields = true;
    int kept = 0;
    int cache = 0;
};
BOOST_DESCRIBE_STRUCT(UndescribedOnPurpose, (), (kept))

struct DerivedWithoutItsBase : Inner {
    int extra = 0;
};
BOOST_DESCRIBE_STRUCT(DerivedWithoutItsBase, (), (extra))

struct DerivedWithItsBase : Inner {
    int extra = 0;
};
BOOST_DESCRIBE_STRUCT(DerivedWithItsBase, (Inner), (extra))

// A field left out of the description would vanish from JSON: such a record does not compile.
static_assert(!model_detail::are_all_fields_described<Undescribed>());
static_assert(!model_detail::are_all_fields_described<DerivedWithoutItsBase>());
static_assert(model_detail::are_all_fields_described<UndescribedOnPurpose>());
static_assert(model_detail::are_all_fields_described<DerivedWithItsBase>());
static_assert(model_detail::are_all_fields_described<FreeForm>());

TEST(Json, EvolveCopiesAndRevalidates) {
    const Outer source{.first_inner = {.item_count = 1}};
    Outer edited = evolve(source, [](Outer& draft) { draft.first_inner.item_count = 2; });
    EXPECT_EQ(source.first_inner.item_count, 1);
    EXPECT_EQ(edited.first_inner.item_count, 2);
    EXPECT_EQ(with(edited, &Outer::main_color, Color::DARK_BLUE).first_inner, edited.first_inner);

    const Range range{1, 2};
    EXPECT_THROW((void)with(range, &Range::low, 3), ValidationError);
    EXPECT_EQ(range.low, 1);
    EXPECT_EQ(failing_locations<Range>(R"({"low": 5, "high": 1})"), std::vector<std::string>{""});
}

TEST(Json, ModelUpdateChecksNamesAndValidatesTheCopy) {
    const Inner inner{.item_count = 1};
    EXPECT_EQ(model_update(inner, json::Json::object()), inner);
    EXPECT_EQ(model_update(inner, parse(R"({"item_count": 5})")).item_count, 5);
    try {
        (void)model_update(inner, parse(R"({"itme_count": 5, "colour": 1})"));
        FAIL();
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Invalid fields: {'colour', 'itme_count'}");
    }
    EXPECT_THROW((void)model_update(inner, parse(R"({"item_count": "five"})")), ValidationError);
    EXPECT_EQ(fields_only_model_copy(inner, parse(R"({"item_count": 7, "nonsense": 1})")).item_count, 7);
}

}  // namespace drovanel::json_test

namespace drovanel::json_test {

struct BaseRecord {
    std::string base_name = "base";
    bool operator==(const BaseRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(BaseRecord, (), (base_name))

struct DerivedRecord : BaseRecord {
    static constexpr std::string_view object_type = "DerivedRecord";
    static constexpr std::string_view required_fields[] = {"base_name"};
    int derived_count = 0;
    bool operator==(const DerivedRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(DerivedRecord, (BaseRecord), (derived_count))

TEST(Json, InheritedFieldsComeFirstAndCanBeRequired) {
    DerivedRecord record;
    record.base_name = "b";
    record.derived_count = 2;
    EXPECT_EQ(model_dump_json(record),
              R"({"object_type":"DerivedRecord","base_name":"b","derived_count":2})");
    EXPECT_EQ(model_load_json<DerivedRecord>(model_dump_json(record)), record);
    EXPECT_EQ(failing_locations<DerivedRecord>(R"({"derived_count": 1})"),
              std::vector<std::string>{"base_name"});
}

}  // namespace drovanel::json_test

namespace drovanel::json_test {

TEST(Json, IntegerKeyedMapsRoundTripThroughTextKeys) {
    const std::map<int, std::string> by_number{{-2, "minus two"}, {7, "seven"}};
    EXPECT_EQ(model_dump_json(by_number), R"({"-2":"minus two","7":"seven"})");
    json::LoadContext context("map");
    EXPECT_EQ((json::load_value<std::map<int, std::string>>(json::Json::parse(model_dump_json(by_number)),
                                                            context)),
              by_number);
    EXPECT_THROW((json::load_value<std::map<int, std::string>>(json::Json::parse(R"({"x": "y"})"), context)),
                 ValidationError);
}

}  // namespace drovanel::json_test
