#include "database/schema/database_model.hpp"

#include <gtest/gtest.h>

#include "core/ids/object_ids.hpp"
#include "database/models/records.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel::schema {
namespace {

struct Left {
    static constexpr std::string_view object_type = "Left";
    int x = 0;
    bool operator==(const Left&) const = default;
};
BOOST_DESCRIBE_STRUCT(Left, (), (x))

struct Right {
    static constexpr std::string_view object_type = "Right";
    std::string y;
    bool operator==(const Right&) const = default;
};
BOOST_DESCRIBE_STRUCT(Right, (), (y))

enum class Colour { RED, GREEN };
BOOST_DESCRIBE_ENUM(Colour, RED, GREEN)

struct Sample : DatabaseModel {
    TaskID object_id;
    bool is_done = false;
    std::optional<std::string> note;
    std::variant<Left, Right> shape;
    std::optional<std::variant<Left, Right>> maybe_shape;
    std::int64_t count = 0;
    std::optional<double> ratio;
    Timestamp finished_at{};
    Colour colour = Colour::RED;
    LLMModel model = LLMModel::CODEX;
    UserReference user{"u"};
    std::optional<ProjectID> project_id;
    std::variant<TaskID, ProjectID> either_id;
    bool operator==(const Sample&) const = default;
};
BOOST_DESCRIBE_STRUCT(Sample, (DatabaseModel),
                      (object_id, is_done, note, shape, maybe_shape, count, ratio, finished_at, colour, model,
                       user, project_id, either_id))

TEST(RecordColumns, FollowTheFieldTypesInFieldOrder) {
    const std::vector<Column> expected = {
        {"created_at", ColumnType::TIMESTAMP, false},
        {"object_id", ColumnType::TEXT, false},
        {"is_done", ColumnType::INTEGER, false},
        {"note", ColumnType::TEXT, true},
        {"shape", ColumnType::JSON, false},
        {"maybe_shape", ColumnType::JSON, true},
        {"count", ColumnType::INTEGER, false},
        {"ratio", ColumnType::FLOAT, true},
        {"finished_at", ColumnType::TIMESTAMP, false},
        {"colour", ColumnType::TEXT, false},
        {"model", ColumnType::TEXT, false},
        {"user", ColumnType::TEXT, false},
        {"project_id", ColumnType::TEXT, true},
        {"either_id", ColumnType::TEXT, false},
    };
    EXPECT_EQ(record_columns<Sample>(), expected);
    // A union of an id and a record: no single key holds every member.
    static_assert(!column_kind_of<std::variant<TaskID, Left>>().has_value());
    static_assert(!column_kind_of<std::vector<int>>().has_value());
    static_assert(column_kind_of<StoredMessage>()->type == ColumnType::JSON);
    static_assert(column_kind_of<std::optional<SerializedException>>()->is_nullable);
}

TEST(IsContentEqual, IgnoresOnlyTheCreationTime) {
    Sample a;
    a.shape = Left{1};
    Sample b = a;
    b.created_at = a.created_at + std::chrono::hours(1);
    EXPECT_TRUE(is_content_equal(a, b));
    EXPECT_NE(a, b);
    b.shape = Left{2};
    EXPECT_FALSE(is_content_equal(a, b)) << "nested records compare by value";
}

}  // namespace
}  // namespace drovanel::schema
