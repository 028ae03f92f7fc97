#include "database/migrations/json_schemas.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "database/models/records.hpp"
#include "database/models/tables.hpp"
#include "database/schema/json_schema.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::database {
namespace {

using json::Json;

struct NoteV1 {
    static constexpr std::string_view object_type = "Note";
    static constexpr std::string_view required_fields[] = {"text"};
    std::string text;
    int count = 0;
};
BOOST_DESCRIBE_STRUCT(NoteV1, (), (text, count))

// The same record with one field's type changed.
struct NoteV2 {
    static constexpr std::string_view object_type = "Note";
    static constexpr std::string_view required_fields[] = {"text"};
    std::string text;
    std::optional<std::string> count;
};
BOOST_DESCRIBE_STRUCT(NoteV2, (), (text, count))

struct Other {
    static constexpr std::string_view object_type = "Other";
    std::vector<std::string> lines;
};
BOOST_DESCRIBE_STRUCT(Other, (), (lines))

template <class T>
Json schema_of() {
    Json schema = schema::json_schema<T>();
    schema["title"] = T::object_type;
    return schema;
}

TEST(BreakingChanges, OnlyRemovedAndChangedNestedTypesAreReported) {
    const Json note = schema_of<NoteV1>();
    Json described = note;
    described["description"] = "A note, now with a description.";
    const Json base = {
        {"Task", {{"input_data", {{"Note", note}}}, {"error", {{"Other", schema_of<Other>()}}}}}};

    struct Case {
        const char* name;
        Json old_schemas;
        Json new_schemas;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"identical maps", base, base, {}},
        {"a record class added",
         base,
         [&] {
             Json s = base;
             s["Project"] = {{"x", {{"Note", note}}}};
             return s;
         }(),
         {}},
        {"a record class removed", base, Json::object(), {}},
        {"a field added",
         base,
         [&] {
             Json s = base;
             s["Task"]["current_state"] = {{"Note", note}};
             return s;
         }(),
         {}},
        {"a field removed",
         base,
         [&] {
             Json s = base;
             s["Task"].erase("error");
             return s;
         }(),
         {}},
        {"a union gained a member",
         base,
         [&] {
             Json s = base;
             s["Task"]["input_data"]["Other"] = schema_of<Other>();
             return s;
         }(),
         {}},
        {"a union lost a member",
         [&] {
             Json s = base;
             s["Task"]["input_data"]["Other"] = schema_of<Other>();
             return s;
         }(),
         base,
         {"Type 'Other' has been removed from field 'input_data' of model 'Task'."}},
        {"only the description changed",
         base,
         [&] {
             Json s = base;
             s["Task"]["input_data"]["Note"] = described;
             return s;
         }(),
         {}},
        {"a field of a nested record changed its type",
         base,
         [&] {
             Json s = base;
             s["Task"]["input_data"]["Note"] = schema_of<NoteV2>();
             return s;
         }(),
         {"Schema of type 'Note' has changed for field 'input_data' of model 'Task'."}},
        {"the exempt command message changed",
         {{"SavedAgentMessage", {{"message", {{"CommandInputUserMessage", note}}}}}},
         {{"SavedAgentMessage", {{"message", {{"CommandInputUserMessage", schema_of<NoteV2>()}}}}}},
         {}},
        {"the same change to another message",
         {{"SavedAgentMessage", {{"message", {{"ChatInputUserMessage", note}}}}}},
         {{"SavedAgentMessage", {{"message", {{"ChatInputUserMessage", schema_of<NoteV2>()}}}}}},
         {"Schema of type 'ChatInputUserMessage' has changed for field 'message' of model "
          "'SavedAgentMessage'."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_potentially_breaking_changes(c.old_schemas, c.new_schemas), c.expected);
    }
}

TEST(NestedSchemas, NamesEveryRecordNestedInAJsonColumn) {
    register_all_tables();
    const Json schemas = get_json_schemas_of_all_nested_models(schema::metadata().models());
    for (const char* type : {"SendEmailTaskInputsV1", "CleanupImagesInputsV1", "CacheReposInputsV1",
                             "MustBeShutDownTaskInputsV1"}) {
        EXPECT_TRUE(schemas["Task"]["input_data"].contains(type)) << type;
    }
    EXPECT_TRUE(schemas["Task"]["current_state"].contains("SendEmailTaskStateV1"));
    EXPECT_TRUE(schemas["Task"]["error"].contains("SerializedException"));
    EXPECT_TRUE(schemas["SavedAgentMessage"]["message"].contains("ChatInputUserMessage"));
    EXPECT_FALSE(schemas["SavedAgentMessage"]["message"].contains("StopAgentUserMessage"))
        << "an ephemeral message";
    EXPECT_FALSE(schemas.contains("Project")) << "no nested records";
    EXPECT_FALSE(schemas["Task"].contains("project_id")) << "a plain field";
    EXPECT_EQ(schemas["Task"]["input_data"]["CleanupImagesInputsV1"]["properties"]["interval"]["format"],
              "duration");

    // The agent task nests the environment's records; their maps and ranges have schemas too.
    const Json& agent_inputs = schemas["Task"]["input_data"]["AgentTaskInputsV1"]["properties"];
    const Json& docker_config = agent_inputs["environment_config"]["anyOf"][0]["anyOf"][1];
    EXPECT_EQ(docker_config["title"], "LocalDockerEnvironmentConfig");
    EXPECT_EQ(docker_config["properties"]["server_port_by_name"],
              Json({{"additionalProperties", {{"type", "integer"}}}, {"type", "object"}}));
    const Json& cpu_range = agent_inputs["environment_config"]["anyOf"][0]["anyOf"][0]["properties"]["cpu"]
                                        ["anyOf"][0]["anyOf"][1];
    EXPECT_EQ(cpu_range["prefixItems"], Json::array({{{"type", "number"}}, {{"type", "number"}}}));
    EXPECT_TRUE(schemas["Task"]["current_state"]["AgentTaskStateV1"]["properties"].contains("image"));
    // And the frozen file knows them.
    const Json frozen = get_frozen_database_model_nested_json_schemas();
    EXPECT_TRUE(frozen["Task"]["input_data"].contains("AgentTaskInputsV1"));
    EXPECT_TRUE(frozen["Task"]["current_state"].contains("AgentTaskStateV1"));
}

TEST(NestedSchemas, TheFrozenFileHasNoChangeThatCouldBreakStoredRows) {
    register_all_tables();
    const Json current = get_json_schemas_of_all_nested_models(schema::metadata().models());
    EXPECT_EQ(get_potentially_breaking_changes(get_frozen_database_model_nested_json_schemas(), current),
              std::vector<std::string>{})
        << "write a data migration for the change, then freeze the new schemas";
}

TEST(NestedSchemas, TheFrozenFileIsWrittenWithSortedKeysAndReadBack) {
    test::TempDir folder;
    const auto path = folder.path() / "frozen_json_schemas.json";
    const Json schemas = {
        {"Task", {{"input_data", {{"Note", {{"type", "object"}, {"required", {"b", "a"}}}}}}}},
        {"Notification", Json::object()}};
    update_frozen_database_model_nested_json_schemas(schemas, path);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "{\n"
              "  \"Notification\": {},\n"
              "  \"Task\": {\n"
              "    \"input_data\": {\n"
              "      \"Note\": {\n"
              "        \"required\": [\n"
              "          \"b\",\n"
              "          \"a\"\n"
              "        ],\n"
              "        \"type\": \"object\"\n"
              "      }\n"
              "    }\n"
              "  }\n"
              "}\n");
    EXPECT_EQ(get_potentially_breaking_changes(get_frozen_database_model_nested_json_schemas(path), schemas),
              std::vector<std::string>{});
}

}  // namespace
}  // namespace drovanel::database
