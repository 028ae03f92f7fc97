#include "core/ids/object_id.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ids/object_ids.hpp"

namespace drovanel::object_id_test {

// A valid suffix, and the UUID version 7 it encodes.
constexpr std::string_view kSuffix = "01h455vb4pex5vsknk084sn02q";

std::string with_suffix(std::string_view prefix, std::string_view suffix = kSuffix) {
    return std::string(prefix) + "_" + std::string(suffix);
}

template <class T>
std::string parse_as(std::string_view text) {
    return T(text).str();
}

// What a parse gave: "parsed" or the error's type, and the text form or the error's message.
std::pair<std::string, std::string> outcome_of(const std::function<std::string(std::string_view)>& parse,
                                               std::string_view text) {
    try {
        return {"parsed", parse(text)};
    } catch (const TypeIDFormatError& error) {
        return {"TypeIDFormatError", error.what()};
    } catch (const TypeIDSuffixError& error) {
        return {"TypeIDSuffixError", error.what()};
    } catch (const TypeIDError& error) {
        return {"other TypeIDError", error.what()};
    } catch (const TypeIDPrefixMismatchError& error) {
        return {"TypeIDPrefixMismatchError", error.what()};
    }
}

TEST(ObjectId, ParsesTextsAsTheirTypeOrFailsWithTheRightError) {
    struct Row {
        std::string name;
        std::function<std::string(std::string_view)> parse;
        std::string text;
        std::string outcome;
        std::string expected;  // the text form, or the error message
    };
    const std::vector<Row> rows = {
        {"own text", parse_as<TaskID>, with_suffix("tsk"), "parsed", with_suffix("tsk")},
        {"bare suffix gets the tag", parse_as<TaskID>, std::string(kSuffix), "parsed", with_suffix("tsk")},
        {"base type", parse_as<ObjectID>, with_suffix("oid"), "parsed", with_suffix("oid")},
        {"largest suffix", parse_as<TaskID>, "tsk_7zzzzzzzzzzzzzzzzzzzzzzzzz", "parsed",
         "tsk_7zzzzzzzzzzzzzzzzzzzzzzzzz"},
        {"tag with underscore", parse_as<LocalImageID>, with_suffix("loc_img"), "parsed",
         with_suffix("loc_img")},
        {"another type's tag", parse_as<TaskID>, with_suffix("prj"), "TypeIDPrefixMismatchError",
         "Expected prefix 'tsk', got 'prj'"},
        {"foreign tag before a bad suffix", parse_as<TaskID>, "prj_NOT-A-SUFFIX", "TypeIDPrefixMismatchError",
         "Expected prefix 'tsk', got 'prj'"},
        {"subtype's tag as the base type", parse_as<ImageID>, with_suffix("loc_img"),
         "TypeIDPrefixMismatchError", "Expected prefix 'img', got 'loc_img'"},
        {"base type's tag as the subtype", parse_as<LocalImageID>, with_suffix("img"),
         "TypeIDPrefixMismatchError", "Expected prefix 'loc_img', got 'img'"},
        {"tag compared case-sensitively", parse_as<TaskID>, with_suffix("TSK"), "TypeIDPrefixMismatchError",
         "Expected prefix 'tsk', got 'TSK'"},
        {"25 characters", parse_as<TaskID>, with_suffix("tsk", kSuffix.substr(0, 25)), "TypeIDSuffixError",
         "Invalid suffix: 01h455vb4pex5vsknk084sn02."},
        {"27 characters", parse_as<TaskID>, with_suffix("tsk", "01h455vb4pex5vsknk084sn02qa"),
         "TypeIDSuffixError", "Invalid suffix: 01h455vb4pex5vsknk084sn02qa."},
        {"upper case", parse_as<TaskID>, "tsk_01H455VB4PEX5VSKNK084SN02Q", "TypeIDSuffixError",
         "Invalid suffix: 01H455VB4PEX5VSKNK084SN02Q."},
        {"letter i", parse_as<TaskID>, "tsk_01h455vb4pex5vsknk084sn02i", "TypeIDSuffixError",
         "Invalid suffix: 01h455vb4pex5vsknk084sn02i."},
        {"letter l", parse_as<TaskID>, "tsk_01h455vb4pex5vsknk084sn02l", "TypeIDSuffixError",
         "Invalid suffix: 01h455vb4pex5vsknk084sn02l."},
        {"letter o", parse_as<TaskID>, "tsk_01h455vb4pex5vsknk084sn02o", "TypeIDSuffixError",
         "Invalid suffix: 01h455vb4pex5vsknk084sn02o."},
        {"letter u", parse_as<TaskID>, "tsk_01h455vb4pex5vsknk084sn02u", "TypeIDSuffixError",
         "Invalid suffix: 01h455vb4pex5vsknk084sn02u."},
        {"leading 8 overflows 128 bits", parse_as<TaskID>, "tsk_8zzzzzzzzzzzzzzzzzzzzzzzzz",
         "TypeIDSuffixError", "Invalid suffix: 8zzzzzzzzzzzzzzzzzzzzzzzzz."},
        {"blank inside the suffix", parse_as<TaskID>, "tsk_01h455vb4pex5 sknk084sn02q", "TypeIDSuffixError",
         "Invalid suffix: 01h455vb4pex5 sknk084sn02q."},
        {"bare text that is no suffix", parse_as<TaskID>, "hello", "TypeIDSuffixError",
         "Invalid suffix: hello."},
        {"empty text", parse_as<TaskID>, "", "TypeIDFormatError", "Invalid TypeID: "},
        {"blank text", parse_as<TaskID>, " \t", "TypeIDFormatError", "Invalid TypeID:  \t"},
        {"tag and underscore alone", parse_as<TaskID>, "tsk_", "TypeIDFormatError", "Invalid TypeID: tsk_"},
        {"blank suffix", parse_as<TaskID>, "tsk_  ", "TypeIDFormatError", "Invalid TypeID: tsk_  "},
        {"underscore and suffix", parse_as<TaskID>, with_suffix(""), "TypeIDFormatError",
         "Invalid TypeID: " + with_suffix("")},
        {"blank prefix", parse_as<TaskID>, with_suffix(" "), "TypeIDFormatError",
         "Invalid TypeID: " + with_suffix(" ")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [outcome, text] = outcome_of(row.parse, row.text);
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_EQ(text, row.expected);
    }
}

TEST(ObjectId, EqualsOnlyAnIdOfTheSameTypeAndSuffix) {
    const TaskID task(kSuffix);
    const ProjectID project(kSuffix);
    EXPECT_NE(task, project);
    EXPECT_EQ(task, TaskID(task.str()));
    EXPECT_EQ(std::hash<TaskID>{}(task), std::hash<TaskID>{}(TaskID(task.str())));

    const std::unordered_set<ObjectID> ids = {task, project, TaskID(kSuffix)};
    EXPECT_EQ(ids.size(), 2u);
}

// An id never equals a plain text, not even its own text form: the comparison does not compile.
template <class Text>
constexpr bool kComparesWithText = requires(const TaskID& id, const Text& text) {
    id == text;
};
static_assert(!kComparesWithText<std::string>);
static_assert(!kComparesWithText<std::string_view>);
static_assert(!kComparesWithText<const char*>);

TEST(ObjectId, SubtypeKeepsItsPrefixWhenHeldAsItsBaseType) {
    const ImageID image = LocalImageID(kSuffix);
    EXPECT_EQ(image.prefix(), "loc_img");
    EXPECT_EQ(image.str(), with_suffix("loc_img"));
    EXPECT_EQ(fmt::format("{}", image), with_suffix("loc_img"));
    EXPECT_NE(image, ImageID(kSuffix));
    EXPECT_EQ(image, LocalImageID(kSuffix));
}

// A tag that continues another tag after an underscore ("loc" and "loc_img").
struct LocTestID : TypedObjectID<LocTestID> {
    static constexpr std::string_view tag = "loc";
    using TypedObjectID::TypedObjectID;
};

TEST(ObjectId, OrdersAsItsTextForm) {
    const std::vector<ObjectID> ids = {
        TaskID(kSuffix),
        TaskID("00000000000000000000000000"),
        TaskID("7zzzzzzzzzzzzzzzzzzzzzzzzz"),
        TransactionID("00000000000000000000000000"),
        ImageID(kSuffix),
        LocalImageID("00000000000000000000000000"),
        LocTestID("7zzzzzzzzzzzzzzzzzzzzzzzzz"),
        LocTestID("00000000000000000000000000"),
        ObjectSnapshotID(kSuffix),
    };
    for (const auto& a : ids) {
        for (const auto& b : ids) {
            SCOPED_TRACE(a.str() + " against " + b.str());
            EXPECT_EQ(a <=> b, a.str() <=> b.str());
        }
    }
}

TEST(ObjectId, SuffixIsTheBase32FormOfTheUuid) {
    struct Row {
        std::string name;
        Uuid uuid;
        std::string suffix;
    };
    const std::vector<Row> rows = {
        {"nil", {}, "00000000000000000000000000"},
        {"one", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "00000000000000000000000001"},
        {"sixteen", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}, "0000000000000000000000000g"},
        {"thirty-two", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20}, "00000000000000000000000010"},
        {"all ones",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "7zzzzzzzzzzzzzzzzzzzzzzzzz"},
        {"whole alphabet",
         {0x01, 0x10, 0xc8, 0x53, 0x1d, 0x09, 0x52, 0xd8, 0xd7, 0x3e, 0x11, 0x94, 0xe9, 0x5b, 0x5f, 0x19},
         "0123456789abcdefghjkmnpqrs"},
        {"version 7",
         {0x01, 0x89, 0x0a, 0x5d, 0xac, 0x96, 0x77, 0x4b, 0xbc, 0xce, 0xb3, 0x02, 0x09, 0x9a, 0x80, 0x57},
         std::string(kSuffix)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto encoded = encode_typeid_suffix(row.uuid);
        EXPECT_EQ(std::string(encoded.begin(), encoded.end()), row.suffix);
        EXPECT_EQ(TaskID(row.suffix).uuid(), row.uuid);
    }
}

std::uint64_t milliseconds_of(const Uuid& uuid) {
    std::uint64_t milliseconds = 0;
    for (int i = 0; i < 6; ++i) milliseconds = (milliseconds << 8) | uuid[static_cast<std::size_t>(i)];
    return milliseconds;
}

std::uint64_t now_in_milliseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

TEST(ObjectId, FreshIdHoldsAVersion7UuidOfTheCurrentTime) {
    const auto before = now_in_milliseconds();
    const TaskID id;
    const auto after = now_in_milliseconds();

    const Uuid uuid = id.uuid();
    EXPECT_EQ(id.prefix(), "tsk");
    EXPECT_EQ(TaskID(id.str()), id);
    EXPECT_EQ(uuid[6] >> 4, 7);
    EXPECT_EQ(uuid[8] >> 6, 0b10);
    EXPECT_GE(milliseconds_of(uuid), before);
    EXPECT_LE(milliseconds_of(uuid), after);
}

TEST(ObjectId, IdsOfLaterMillisecondsSortLaterAndNoIdRepeats) {
    const TaskID first;
    std::unordered_set<TaskID> made = {first};
    // Ids made within the first id's millisecond are random among themselves; wait for the next one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::optional<TaskID> later;
    while (!later && std::chrono::steady_clock::now() < deadline) {
        const TaskID id;
        EXPECT_TRUE(made.insert(id).second) << id;
        if (milliseconds_of(id.uuid()) > milliseconds_of(first.uuid())) later = id;
    }
    ASSERT_TRUE(later.has_value());
    EXPECT_LT(first, *later);
    EXPECT_LT(first.str(), later->str());
}

TEST(ObjectId, TagRuleAllowsLowerCaseLettersAndInnerUnderscores) {
    struct Row {
        std::string prefix;
        bool is_valid;
    };
    const std::vector<Row> rows = {
        {"tsk", true},
        {"loc_img", true},
        {"a", true},
        {"a__b", true},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {"", false},
        {"_tsk", false},
        {"tsk_", false},
        {"Tsk", false},
        {"ts1", false},
        {"ts-k", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.prefix);
        EXPECT_EQ(is_valid_typeid_prefix(row.prefix), row.is_valid);
        if (row.is_valid) {
            EXPECT_NO_THROW(check_typeid_prefix(row.prefix));
        } else {
            try {
                check_typeid_prefix(row.prefix);
                ADD_FAILURE() << "accepted";
            } catch (const TypeIDPrefixError& error) {
                EXPECT_EQ(error.what(), "Invalid prefix: " + row.prefix + ".");
            }
        }
    }
}

}  // namespace drovanel::object_id_test
