#include "interfaces/chat/content_blocks.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"

namespace drovanel::content_blocks_test {

using ::testing::HasSubstr;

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

std::string tool_result_with(std::string_view content) {
    return fmt::format(
        R"({{"object_type": "ToolResultBlock", "tool_use_id": "toolu_01", "tool_name": "Edit",
            "invocation_string": "src/a.py", "content": {}}})",
        content);
}

TEST(ToolResultBlock, ContentIsChosenByContentType) {
    const std::string actions =
        R"([{"command": "verify", "outputs": [], "user_display": {"object_type": "CommandTextOutput", "output": "ok"}}])";
    struct Row {
        const char* name;
        std::string content;
        std::optional<ToolResultContentType> expected;  // absent: refused at "content"
    };
    const std::vector<Row> rows = {
        {"diff", R"({"content_type": "diff", "diff": "@@ -1 +1 @@", "file_path": "src/a.py"})",
         DiffToolContent{.diff = "@@ -1 +1 @@", .file_path = "src/a.py"}},
        {"generic", R"({"content_type": "generic", "text": "3 files"})",
         GenericToolContent{.text = "3 files"}},
        {"camelCase key", R"({"contentType": "generic", "text": "x"})", GenericToolContent{.text = "x"}},
        {"code-check tool", R"({"content_type": "telvo_cli", "action_outputs": )" + actions + "}",
         TelvoCLIToolContent{
             .action_outputs = {ActionOutput{
                 .command = "verify", .outputs = {}, .user_display = CommandTextOutput{.output = "ok"}}}}},
        {"simple must be enriched first",
         R"({"content_type": "simple", "text": "x", "tool_input": {}, "tool_content": "x"})", std::nullopt},
        {"unknown content type", R"({"content_type": "image", "text": "x"})", std::nullopt},
        {"no content type", R"({"text": "x"})", std::nullopt},
        {"object_type is not the key", R"({"object_type": "GenericToolContent", "text": "x"})", std::nullopt},
        {"generic without its text", R"({"content_type": "generic"})", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = tool_result_with(row.content);
        if (row.expected) {
            EXPECT_EQ(model_load_json<ToolResultBlock>(text).content, *row.expected);
        } else {
            const auto locations = failing_locations<ToolResultBlock>(text);
            ASSERT_FALSE(locations.empty());
            EXPECT_THAT(locations.front(), ::testing::StartsWith("content"));
        }
    }
    // The refusal of a simple content names the tags that are allowed.
    try {
        (void)model_load_json<ToolResultBlock>(tool_result_with(
            R"({"content_type": "simple", "text": "x", "tool_input": {}, "tool_content": 1})"));
        FAIL() << "a simple content was accepted";
    } catch (const ValidationError& error) {
        EXPECT_THAT(error.what(), HasSubstr("'simple' found using 'content_type'"));
        EXPECT_THAT(error.what(), HasSubstr("'generic', 'diff', 'telvo_cli'"));
    }
    // The parser's own block takes the simple content.
    const auto simple = model_load_json<ToolResultBlockSimple>(
        R"({"tool_use_id": "toolu_01", "tool_name": "Bash", "invocation_string": "ls",
            "content": {"content_type": "simple", "text": "a", "tool_input": {"command": "ls"}, "tool_content": [1]}})");
    EXPECT_TRUE(std::holds_alternative<SimpleToolContent>(simple.content));
}

TEST(ContentBlocks, AFixedTypeOtherThanTheClassOwnIsRefused) {
    EXPECT_EQ(failing_locations<TextBlock>(R"({"type": "command", "text": "x"})"),
              std::vector<std::string>{"type"});
    EXPECT_EQ(failing_locations<TextBlock>(R"({"type": 1, "text": "x"})"), std::vector<std::string>{"type"});
    EXPECT_EQ(model_load_json<TextBlock>(R"({"type": "text", "text": "x"})").text, "x");
    EXPECT_EQ(
        failing_locations<ContentBlockTypes>(R"({"object_type": "TextBlock", "type": "error", "text": "x"})"),
        std::vector<std::string>{"type"});
}

TEST(ContentBlocks, WarningsMayHaveNullTracebacksAndErrorsMayNot) {
    struct Row {
        const char* name;
        const char* input;
        bool is_accepted;
    };
    const std::vector<Row> rows = {
        {"warning with null traceback and type",
         R"({"object_type": "WarningBlock", "message": "m", "traceback": null, "warning_type": null})", true},
        {"warning without traceback",
         R"({"object_type": "WarningBlock", "message": "m", "warning_type": null})", false},
        {"error with text traceback",
         R"({"object_type": "ErrorBlock", "message": "m", "traceback": "t", "error_type": "ValueError"})",
         true},
        {"error with null traceback",
         R"({"object_type": "ErrorBlock", "message": "m", "traceback": null, "error_type": "ValueError"})",
         false},
        {"error with null type",
         R"({"object_type": "ErrorBlock", "message": "m", "traceback": "t", "error_type": null})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.is_accepted) {
            EXPECT_NO_THROW((void)model_load_json<ContentBlockTypes>(row.input));
        } else {
            EXPECT_THROW((void)model_load_json<ContentBlockTypes>(row.input), ValidationError);
        }
    }
    const auto warning = std::get<WarningBlock>(model_load_json<ContentBlockTypes>(rows[0].input));
    EXPECT_EQ(warning.traceback, std::nullopt);
    EXPECT_EQ(
        model_dump_json(warning),
        R"({"object_type":"WarningBlock","type":"warning","message":"m","traceback":null,"warning_type":null})");
}

TEST(ContentBlocks, ToolUseWithoutInputHasAnEmptyMapping) {
    const auto block = model_load_json<ToolUseBlock>(R"({"id": "toolu_9", "name": "Read"})");
    EXPECT_EQ(block.input, json::Json::object());
    EXPECT_EQ(failing_locations<ToolUseBlock>(R"({"id": "toolu_9", "name": "Read", "input": [1]})"),
              std::vector<std::string>{"input"});
    EXPECT_EQ(failing_locations<ToolUseBlock>(R"({"id": "", "name": "Read"})"),
              std::vector<std::string>{"id"});
}

TEST(ContentBlocks, CamelCaseListRoundTrips) {
    const TaskID fork_target;
    const std::vector<ContentBlockTypes> blocks = {
        TextBlock{.text = "Done."},
        CommandBlock{.command = "make test", .is_automated = true},
        ToolUseBlock{.id = ToolUseID("toolu_1"),
                     .name = "Edit",
                     .input = {{"file_path", "a.py"}, {"old_string", "x"}}},
        ToolResultBlock{.tool_use_id = ToolUseID("toolu_1"),
                        .tool_name = "Edit",
                        .invocation_string = "a.py",
                        .content = DiffToolContent{.diff = "+y", .file_path = "a.py"},
                        .is_error = true},
        ErrorBlock{.message = "m", .traceback = "t", .error_type = "AgentCrashed"},
        WarningBlock{.message = "w", .traceback = std::nullopt, .warning_type = "UserWarning"},
        ContextSummaryBlock{.text = "summary"},
        ResumeResponseBlock{},
        FileBlock{.source = "/Users/me/a.png"},
        ForkedToBlock{.forked_to_task_id = fork_target},
        ForkedFromBlock{.forked_from_task_id = fork_target},
    };
    const std::string camel = model_dump_json(blocks, {.is_camel_case = true});
    for (const char* key :
         {R"("objectType":"ToolResultBlock")", R"("toolUseId":"toolu_1")", R"("invocationString":"a.py")",
          R"("isError":true)", R"("contentType":"diff")", R"("filePath":"a.py")", R"("forkedToTaskId":)",
          R"("type":"tool_result")", R"("old_string":"x")"}) {
        EXPECT_THAT(camel, HasSubstr(key));
    }
    EXPECT_THAT(camel, ::testing::Not(HasSubstr("object_type")));
    EXPECT_EQ(model_load_json<std::vector<ContentBlockTypes>>(camel), blocks);
    EXPECT_EQ(model_load_json<std::vector<ContentBlockTypes>>(model_dump_json(blocks)), blocks);
}

TEST(ChatMessage, NeedsRoleIdAndContent) {
    const AgentMessageID id;
    const auto message = model_load_json<ChatMessage>(fmt::format(
        R"({{"role": "ASSISTANT", "id": "{}", "content": [{{"objectType": "ResumeResponseBlock"}}]}})",
        id.str()));
    EXPECT_EQ(message.role, ChatMessageRole::ASSISTANT);
    EXPECT_EQ(message.snapshot_id, std::nullopt);
    EXPECT_FALSE(message.did_snapshot_fail);
    EXPECT_THAT(failing_locations<ChatMessage>(R"({"role": "USER"})"),
                ::testing::ElementsAre("id", "content"));
}

}  // namespace drovanel::content_blocks_test
