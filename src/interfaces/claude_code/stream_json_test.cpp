#include "interfaces/claude_code/stream_json.hpp"

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/analytics/consent_filter.hpp"
#include "core/models/json.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel::stream_json_test {

using ::testing::HasSubstr;
using Parsed = std::optional<std::pair<std::string, ParsedAgentResponseTypeSimple>>;

const std::string kSession = "3f6b2c1e-8a4d-4f0e-9c55-2b7d1a9e6f10";

std::string assistant_line(std::string_view content) {
    return fmt::format(R"({{"type":"assistant","message":{{"id":"msg_1","content":{}}},"session_id":"s"}})",
                       content);
}

std::string tool_result_line(std::string_view tool_use_id, std::string_view content,
                             std::string_view extra = "") {
    return fmt::format(
        R"({{"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"{}","type":"tool_result","content":{}{}}}]}}}})",
        tool_use_id, content, extra);
}

std::string result_line(std::string_view usage) {
    return fmt::format(
        R"({{"type":"result","subtype":"success","is_error":false,"duration_ms":10,"num_turns":2,)"
        R"("result":"done","session_id":"s","total_cost_usd":0.5{}}})",
        usage);
}

ParsedToolResultResponseSimple simple_result(std::string id, std::string name, std::string invocation,
                                             std::string text, json::Json input, json::Json raw,
                                             bool is_error = false) {
    return {.content_blocks = std::vector<ToolResultBlockSimple>{
                {.tool_use_id = ToolUseID(std::move(id)),
                 .tool_name = std::move(name),
                 .invocation_string = std::move(invocation),
                 .content = SimpleToolContent{.text = std::move(text),
                                              .tool_input = std::move(input),
                                              .tool_content = std::move(raw)},
                 .is_error = is_error}}};
}

ParsedUserResponse user_text(std::string text) {
    return {.content_blocks = std::vector<ContentBlockTypes>{TextBlock{.text = std::move(text)}}};
}

// The code-check tool's result text: action outputs with the given numbers of outputs.
std::string action_outputs_text(const std::vector<int>& output_counts) {
    json::Json list = json::Json::array();
    for (std::size_t i = 0; i < output_counts.size(); ++i) {
        json::Json outputs = json::Json::array();
        for (int k = 0; k < output_counts[i]; ++k) {
            outputs.push_back({{"object_type", "RetrieveOutput"}, {"files", {fmt::format("f{}.py", k)}}});
        }
        list.push_back({{"command", fmt::format("cmd{}", i)},
                        {"outputs", outputs},
                        {"user_display", {{"object_type", "CommandTextOutput"}, {"output", "ok"}}}});
    }
    return list.dump();
}

// The records action_outputs_text writes.
TelvoCLIToolContent expected_actions(const std::vector<int>& output_counts) {
    TelvoCLIToolContent content;
    for (std::size_t i = 0; i < output_counts.size(); ++i) {
        ActionOutput action{.command = fmt::format("cmd{}", i),
                            .outputs = {},
                            .user_display = CommandTextOutput{.output = "ok"}};
        for (int k = 0; k < output_counts[i]; ++k)
            action.outputs.emplace_back(RetrieveOutput{.files = {fmt::format("f{}.py", k)}});
        content.action_outputs.push_back(std::move(action));
    }
    return content;
}

TEST(StreamJson, LinesOfEveryKind) {
    const ToolUseMap map = {
        {"toolu_grep", {"Grep", {{"pattern", "foo"}}}},
        {"toolu_grep_src", {"Grep", {{"pattern", "foo"}, {"path", "src"}}}},
        {"toolu_check", {"mcp__telvo__verify", {{"goal", "g"}}}},
    };
    const std::string check_content =
        json::Json::array({{{"type", "text"}, {"text", action_outputs_text({1, 2})}}}).dump();
    struct Row {
        const char* name;
        std::string line;
        Parsed expected;
    };
    const std::vector<Row> rows = {
        {"only escapes and blanks", "  \x1b[0m\x1b[?25l \x1b=\t\x1b[2K  ", std::nullopt},
        {"empty", "", std::nullopt},
        {"system line that is not init", R"({"type":"system","subtype":"compact_boundary","session_id":"s"})",
         std::nullopt},
        {"status before init", R"({"type":"system","subtype":"status","status":"starting"})", std::nullopt},
        {"unknown type", R"({"type":"stream_event","event":{}})", std::nullopt},
        {"no type", R"({"subtype":"init","session_id":"s"})", std::nullopt},
        {"init",
         R"({"type":"system","subtype":"init","session_id":"s1","tools":["Bash","mcp__telvo__verify"],)"
         R"("mcp_servers":[{"name":"telvo","status":"connected"},{"name":"github","status":"failed"}]})",
         std::pair{"system", ParsedInitResponse{.session_id = "s1",
                                                .mcp_servers =
                                                    std::map<std::string, std::string>{
                                                        {"github", "failed"}, {"telvo", "connected"}},
                                                .tools = {"Bash", "mcp__telvo__verify"}}}},
        {"init without servers or tools", R"({"type":"system","subtype":"init","session_id":"s1"})",
         std::pair{"system", ParsedInitResponse{.session_id = "s1",
                                                .mcp_servers = std::map<std::string, std::string>{}}}},
        {"thinking and text",
         assistant_line(
             R"([{"type":"thinking","thinking":"hmm","signature":"x"},{"type":"text","text":"Hello"}])"),
         std::pair{"assistant",
                   ParsedAssistantResponse{
                       .message_id = AssistantMessageID("msg_1"),
                       .content_blocks = std::vector<ContentBlockTypes>{TextBlock{.text = "Hello"}}}}},
        {"empty content list", assistant_line("[]"),
         std::pair{"assistant", ParsedAssistantResponse{.message_id = AssistantMessageID("msg_1"),
                                                        .content_blocks = std::vector<ContentBlockTypes>{}}}},
        {"tool use without input",
         assistant_line(R"([{"type":"tool_use","id":"toolu_1","name":"TodoRead"}])"),
         std::pair{"assistant",
                   ParsedAssistantResponse{.message_id = AssistantMessageID("msg_1"),
                                           .content_blocks = std::vector<ContentBlockTypes>{ToolUseBlock{
                                               .id = ToolUseID("toolu_1"), .name = "TodoRead"}}}}},
        {"user text", R"({"type":"user","message":{"role":"user","content":"hi there"}})",
         std::pair{"user", user_text("hi there")}},
        {"user text blocks keep the first",
         R"({"type":"user","message":{"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}})",
         std::pair{"user", user_text("one")}},
        {"tool result for an unknown id", tool_result_line("toolu_missing", R"("out")"),
         std::pair{"user", simple_result("toolu_missing", "unknown", "tool invocation", "out",
                                         json::Json::object(), "out")}},
        {"Grep without path", tool_result_line("toolu_grep", R"("a.py")"),
         std::pair{"user",
                   simple_result("toolu_grep", "Grep", "\"foo\"", "a.py", {{"pattern", "foo"}}, "a.py")}},
        {"Grep with path", tool_result_line("toolu_grep_src", R"("a.py")", R"(,"is_error":true)"),
         std::pair{"user", simple_result("toolu_grep_src", "Grep", "\"foo\" in src", "a.py",
                                         {{"pattern", "foo"}, {"path", "src"}}, "a.py", true)}},
        {"list content is rendered as JSON",
         tool_result_line("toolu_grep", R"([{"type":"text","text":"x"}])"),
         std::pair{"user", simple_result("toolu_grep", "Grep", "\"foo\"", R"([{"type":"text","text":"x"}])",
                                         {{"pattern", "foo"}},
                                         json::Json::array({{{"type", "text"}, {"text", "x"}}}))}},
        {"code-check outputs", tool_result_line("toolu_check", check_content),
         std::pair{"user",
                   ParsedToolResultResponseSimple{
                       .content_blocks =
                           std::vector<ToolResultBlockSimple>{
                               {.tool_use_id = ToolUseID("toolu_check"),
                                .tool_name = "mcp__telvo__verify",
                                .invocation_string = "Executed 2 Telvo CLI actions and received 3 outputs",
                                .content = expected_actions({1, 2})}}}}},
        {"code-check result as text is kept as simple", tool_result_line("toolu_check", R"("plain")"),
         std::pair{"user", simple_result("toolu_check", "mcp__telvo__verify", "tool invocation", "plain",
                                         {{"goal", "g"}}, "plain")}},
        {"usage sum",
         result_line(
             R"(,"usage":{"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":3,"cache_read_input_tokens":2})"),
         std::pair{"result", ParsedStreamEndResponse{.is_error = false,
                                                     .result = "done",
                                                     .status = "success",
                                                     .duration_ms = 10.0,
                                                     .duration_api_ms = 0.0,
                                                     .num_turns = 2,
                                                     .session_id = "s",
                                                     .total_tokens = 20,
                                                     .total_cost_usd = 0.5}}},
        {"no usage", result_line(""),
         std::pair{"result", ParsedStreamEndResponse{.is_error = false,
                                                     .result = "done",
                                                     .status = "success",
                                                     .duration_ms = 10.0,
                                                     .duration_api_ms = 0.0,
                                                     .num_turns = 2,
                                                     .session_id = "s",
                                                     .total_tokens = 0,
                                                     .total_cost_usd = 0.5}}},
        {"error result without result text",
         R"({"type":"result","subtype":"error_max_turns","is_error":false,"errors":["max turns","again"]})",
         std::pair{"result", ParsedStreamEndResponse{.is_error = true,
                                                     .result = "max turns\nagain",
                                                     .status = "error_max_turns",
                                                     .duration_ms = 0.0,
                                                     .duration_api_ms = 0.0,
                                                     .num_turns = 0,
                                                     .session_id = "",
                                                     .total_tokens = 0,
                                                     .total_cost_usd = 0.0}}},
        {"escapes around JSON", "\x1b[32m" + result_line("") + "\x1b[0m \n",
         std::pair{"result", ParsedStreamEndResponse{.is_error = false,
                                                     .result = "done",
                                                     .status = "success",
                                                     .duration_ms = 10.0,
                                                     .duration_api_ms = 0.0,
                                                     .num_turns = 2,
                                                     .session_id = "s",
                                                     .total_tokens = 0,
                                                     .total_cost_usd = 0.5}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Parsed parsed = parse_claude_code_json_lines_simple(row.line, &map);
        ASSERT_EQ(parsed.has_value(), row.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->first, row.expected->first);
        EXPECT_EQ(parsed->second, row.expected->second) << model_dump_json(parsed->second) << "\n"
                                                        << model_dump_json(row.expected->second);
    }
}

TEST(StreamJson, WithoutAMapEveryToolIsUnknown) {
    const Parsed parsed = parse_claude_code_json_lines_simple(tool_result_line("toolu_grep", R"("x")"));
    ASSERT_TRUE(parsed);
    const auto& block = std::get<ParsedToolResultResponseSimple>(parsed->second).content_blocks->at(0);
    EXPECT_EQ(block.tool_name, "unknown");
    EXPECT_EQ(block.invocation_string, "tool invocation");
}

TEST(StreamJson, UnhandledAndExtraBlocksAreLogged) {
    test::LogCapture capture;
    (void)parse_claude_code_json_lines_simple(R"({"type":"system","subtype":"compact_boundary"})");
    (void)parse_claude_code_json_lines_simple(
        R"({"type":"user","message":{"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}})");
    EXPECT_THAT(capture.messages(),
                ::testing::Contains("Unhandled message type: system with subtype: compact_boundary"));
    EXPECT_THAT(capture.messages(),
                ::testing::Contains(HasSubstr("Message content has more than one block: ")));
}

// Lines a misbehaving program could print: each gives a StreamJsonParseError with the line's start,
// never a crash or another exception.
TEST(StreamJson, HostileLinesFailAsParseErrors) {
    std::string deep(10'000, '[');
    deep += std::string(10'000, ']');
    std::string deep_object;
    for (int i = 0; i < 10'000; ++i) deep_object += R"({"a":)";
    deep_object += "1" + std::string(10'000, '}');
    const std::string huge_text(10 * 1024 * 1024, 'x');
    const std::string huge_line =
        R"({"type":"user","message":{"content":"x"},"pad":")" + huge_text;  // unterminated
    struct Row {
        const char* name;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"not JSON", "Error: could not connect"},
        {"truncated JSON", R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"te)"},
        {"10 MB line cut off", huge_line},
        {"bytes that are not UTF-8", "{\"type\":\"user\",\"message\":{\"content\":\"\xff\xfe\x80\"}}"},
        {"array nested 10,000 deep", deep},
        {"object nested 10,000 deep", deep_object},
        {"a list, not an object", "[1,2,3]"},
        {"a bare string", R"("assistant")"},
        {"init without session_id", R"({"type":"system","subtype":"init"})"},
        {"init session_id not text", R"({"type":"system","subtype":"init","session_id":7})"},
        {"init servers not a list",
         R"({"type":"system","subtype":"init","session_id":"s","mcp_servers":{"a":1}})"},
        {"init server without status",
         R"({"type":"system","subtype":"init","session_id":"s","mcp_servers":[{"name":"a"}]})"},
        {"init server not an object",
         R"({"type":"system","subtype":"init","session_id":"s","mcp_servers":["a"]})"},
        {"init tools not texts", R"({"type":"system","subtype":"init","session_id":"s","tools":[1]})"},
        {"assistant without message", R"({"type":"assistant"})"},
        {"assistant message not an object", R"({"type":"assistant","message":"hi"})"},
        {"assistant without id", R"({"type":"assistant","message":{"content":[]}})"},
        {"assistant id not text", R"({"type":"assistant","message":{"id":1,"content":[]}})"},
        {"assistant empty id", R"({"type":"assistant","message":{"id":"","content":[]}})"},
        {"assistant without content", R"({"type":"assistant","message":{"id":"m"}})"},
        {"assistant content not a list", assistant_line(R"("text")")},
        {"assistant block not an object", assistant_line("[7]")},
        {"text block without text", assistant_line(R"([{"type":"text"}])")},
        {"text block text not text", assistant_line(R"([{"type":"text","text":{"a":1}}])")},
        {"tool use without id", assistant_line(R"([{"type":"tool_use","name":"Bash"}])")},
        {"tool use with empty id", assistant_line(R"([{"type":"tool_use","id":"","name":"Bash"}])")},
        {"tool use name not text", assistant_line(R"([{"type":"tool_use","id":"t","name":null}])")},
        {"tool use input not an object",
         assistant_line(R"([{"type":"tool_use","id":"t","name":"Bash","input":"ls"}])")},
        {"user without message", R"({"type":"user"})"},
        {"user without content", R"({"type":"user","message":{}})"},
        {"user content a number", R"({"type":"user","message":{"content":5}})"},
        {"user content empty list", R"({"type":"user","message":{"content":[]}})"},
        {"user block not an object", R"({"type":"user","message":{"content":[null]}})"},
        {"tool result without tool_use_id",
         R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})"},
        {"tool result with an empty id", tool_result_line("", R"("x")")},
        {"tool result id not text",
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":5,"content":"x"}]}})"},
        {"tool result without content",
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]}})"},
        {"tool result content an object", tool_result_line("t", R"({"a":1})")},
        {"tool result is_error not a boolean", tool_result_line("t", R"("x")", R"(,"is_error":"yes")")},
        {"result is_error not a boolean", R"({"type":"result","is_error":1})"},
        {"result text not text", R"({"type":"result","result":["a"]})"},
        {"result duration not a number", R"({"type":"result","duration_ms":"10"})"},
        {"result turns fractional", R"({"type":"result","num_turns":1.5})"},
        {"result usage not an object", R"({"type":"result","usage":[1]})"},
        {"result tokens not numbers", R"({"type":"result","usage":{"input_tokens":"10"}})"},
        {"result tokens overflow",
         R"({"type":"result","usage":{"input_tokens":9223372036854775807,"output_tokens":1}})"},
        {"result tokens beyond 64 bits",
         R"({"type":"result","usage":{"input_tokens":18446744073709551615}})"},
        {"result tokens negative", R"({"type":"result","usage":{"input_tokens":-5}})"},
        {"result errors not texts", R"({"type":"result","subtype":"error_during_execution","errors":[1]})"},
    };
    // Text that is not JSON at all is told apart from JSON of the wrong shape.
    const std::set<std::string> not_json = {"not JSON", "truncated JSON", "10 MB line cut off",
                                            "array nested 10,000 deep", "object nested 10,000 deep"};
    const ToolUseMap map = {{"toolu_check", {"mcp__telvo__verify", json::Json::object()}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            (void)parse_claude_code_json_lines_simple(row.line, &map);
            ADD_FAILURE() << "parsed";
        } catch (const StreamJsonParseError& error) {
            EXPECT_EQ(dynamic_cast<const StreamJsonDecodeError*>(&error) != nullptr,
                      not_json.contains(row.name));
            EXPECT_LE(error.line_start().size(), 3 * StreamJsonParseError::kLineStartSize);
            EXPECT_FALSE(error.reason().empty());
            EXPECT_THAT(error.what(), HasSubstr(error.reason()));
        }
    }
    // An empty id is not a tool result id; the same line with an id parses.
    EXPECT_NO_THROW((void)parse_claude_code_json_lines_simple(tool_result_line("t", R"("x")")));
    // A code-check result needs a first element to read.
    EXPECT_THROW((void)parse_claude_code_json_lines_simple(tool_result_line("toolu_check", "[]"), &map),
                 StreamJsonParseError);
}

TEST(StreamJson, ATenMegabyteLineIsReadWhole) {
    const std::string text(10 * 1024 * 1024, 'x');
    const Parsed parsed =
        parse_claude_code_json_lines_simple(R"({"type":"user","message":{"content":")" + text + R"("}})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->second, ParsedAgentResponseTypeSimple(user_text(text)));
}

// An object with very many keys costs in proportion to its size, not its square.
TEST(StreamJson, AWideLineIsReadInOnePass) {
    std::string line = R"({"type":"system","subtype":"hooks")";
    for (int i = 0; i < 200'000; ++i) line += fmt::format(R"(,"k{}":{})", i, i);
    line += "}";
    EXPECT_EQ(parse_claude_code_json_lines_simple(line), std::nullopt);
}

TEST(StreamJson, ParseErrorKeepsOnlyTheLineStart) {
    const std::string line = "not json " + std::string(5000, 'y');
    try {
        (void)parse_claude_code_json_lines_simple(line);
        FAIL();
    } catch (const StreamJsonParseError& error) {
        EXPECT_EQ(error.line_start(), line.substr(0, StreamJsonParseError::kLineStartSize));
        EXPECT_LT(std::string_view(error.what()).size(), 1000u);
    }
}

TEST(StreamJson, AnsiEscapesFollowTheThreeForms) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"colour", "\x1b[1;31mred\x1b[0m", "red"},
        {"every final letter of the first form",
         "\x1b[m\x1b[G\x1b[2K\x1b[H\x1b[1;1f\x1b[A\x1b[B\x1b[3C\x1b[D\x1b[h\x1b[l\x1b[s.", "."},
        {"private modes", "\x1b[?25l\x1b[?1049h\x1b[?H\x1b[?L\x1b[?d\x1b[?c\x1b[?E.", "."},
        {"keypad modes", "\x1b=\x1b>.", "."},
        {"a final letter outside the set stays", "\x1b[2J.", "\x1b[2J."},
        {"a private final outside its set stays", "\x1b[?25m.", "\x1b[?25m."},
        {"ESC alone stays", "a\x1b", "a\x1b"},
        {"ESC [ at the end stays", "a\x1b[12", "a\x1b[12"},
        {"ESC then another ESC sequence", "\x1b\x1b[0mx", "\x1bx"},
        {"other ESC forms stay", "\x1b(B\x1b]0;title\x07", "\x1b(B\x1b]0;title\x07"},
        {"no escapes", R"({"a":"\u001b[31m"})", R"({"a":"\u001b[31m"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(strip_ansi_escapes(row.input), row.expected);
    }
}

TEST(StreamJson, InvocationStringForEveryListedTool) {
    struct Row {
        const char* tool;
        json::Json input;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"Read", {{"file_path", "/code/a.py"}}, "/code/a.py"},
        {"Write", {{"file_path", "/code/b.py"}, {"content", "x"}}, "/code/b.py"},
        {"Edit", {{"file_path", "c.py"}}, "c.py"},
        {"MultiEdit", {{"file_path", "d.py"}, {"edits", json::Json::array()}}, "d.py"},
        {"Read", json::Json::object(), ""},
        {"Bash", {{"command", "ls -la"}}, "ls -la"},
        {"Grep", {{"pattern", "foo"}}, "\"foo\""},
        {"Grep", {{"pattern", "foo"}, {"path", ""}}, "\"foo\""},
        {"Grep", {{"pattern", "foo"}, {"path", "src"}}, "\"foo\" in src"},
        {"Glob", {{"pattern", "**/*.py"}, {"path", "/code"}}, "\"**/*.py\" in /code"},
        {"LS", {{"path", "/code"}}, "/code"},
        {"NotebookRead", {{"notebook_path", "n.ipynb"}}, "n.ipynb"},
        {"NotebookEdit", {{"notebook_path", "m.ipynb"}}, "m.ipynb"},
        {"WebFetch", {{"url", "https://example.com"}}, "https://example.com"},
        {"TodoRead", json::Json::object(), "read todos"},
        {"TodoWrite", {{"todos", json::Json::array({1, 2, 3})}}, "update 3 todos"},
        {"TodoWrite", json::Json::object(), "update 0 todos"},
        {"WebSearch", {{"query", "asio strand"}}, "asio strand"},
        {"Task", {{"description", "Find callers"}}, "Find callers"},
        {"mcp__github__get_file", {{"command", "c"}, {"file_path", "f"}, {"path", "p"}}, "p"},
        {"mcp__github__get_file", {{"command", "c"}, {"file_path", "f"}}, "f"},
        {"CustomTool", {{"command", "make"}}, "make"},
        {"CustomTool", {{"path", 7}}, "7"},
        {"CustomTool", {{"query", "x"}}, "tool invocation"},
        {"CustomTool", json::Json::array(), "tool invocation"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.tool) + " " + row.input.dump());
        EXPECT_EQ(get_tool_invocation_string(row.tool, row.input), row.expected);
    }
}

TEST(StreamJson, CodeCheckServersAndTools) {
    EXPECT_TRUE(is_tool_name_in_servers("mcp__telvo__verify"));
    EXPECT_TRUE(is_tool_name_in_servers("mcp__telvo_tools__lint"));
    EXPECT_FALSE(is_tool_name_in_servers("mcp__telvo_other__x"));
    EXPECT_FALSE(is_tool_name_in_servers("mcp__telvo"));
    EXPECT_FALSE(is_tool_name_in_servers("mcp__github__telvo"));
    EXPECT_EQ(get_mcp_server_type("telvo"), MCPServerType::TELVO_CLI);
    EXPECT_EQ(get_mcp_server_type("telvo_tools"), MCPServerType::TELVO_CLI);
    EXPECT_EQ(get_mcp_server_type("github"), MCPServerType::EXTERNAL);
}

TEST(StreamJson, CodeCheckResultsDegradeInsteadOfFailing) {
    auto element = [](std::string text) { return json::Json{{"type", "text"}, {"text", std::move(text)}}; };
    json::Json missing_display = json::Json::parse(action_outputs_text({1, 1}));
    missing_display[1].erase("user_display");
    struct Row {
        const char* name;
        json::Json element;
        std::size_t action_count;
        std::string summary;
        const char* logged;  // empty: nothing logged
    };
    const std::vector<Row> rows = {
        {"two actions with 1 and 2 outputs", element(action_outputs_text({1, 2})), 2,
         "Executed 2 Telvo CLI actions and received 3 outputs", ""},
        {"one action", element(action_outputs_text({4})), 1, "Telvo CLI action 'cmd0' found", ""},
        {"no actions", element("[]"), 0, "Executed 0 Telvo CLI actions and received 0 outputs", ""},
        {"second lacks user_display", element(missing_display.dump()), 1, "Telvo CLI action 'cmd0' found",
         "Failed to parse action output "},
        {"text not JSON", element("{oops"), 0, "Failed to parse the tool results",
         "Failed to parse telvo cli tool result "},
        {"JSON but not a list", element(R"({"command":"x"})"), 0, "Failed to parse the tool results",
         "Failed to parse telvo cli tool result "},
        {"no text", json::Json{{"type", "image"}}, 0, "Failed to parse the tool results",
         "Failed to parse telvo cli tool result "},
        {"not an object", json::Json("text"), 0, "Failed to parse the tool results",
         "Failed to parse telvo cli tool result "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture capture;
        const auto [content, summary] = parse_telvo_cli_content(row.element);
        EXPECT_EQ(content.action_outputs.size(), row.action_count);
        EXPECT_EQ(summary, row.summary);
        if (*row.logged == '\0') {
            EXPECT_THAT(capture.messages(), ::testing::Not(::testing::Contains(HasSubstr("Failed"))));
        } else {
            EXPECT_THAT(capture.messages(), ::testing::Contains(HasSubstr(row.logged)));
        }
    }
}

// A whole session as Claude Code prints it, fed line by line the way the agent does: the tool-use
// map grows from the assistant lines.
TEST(StreamJson, TranscriptParsesIntoTheExpectedResponses) {
    std::ifstream file(DROVANEL_STREAM_JSON_TRANSCRIPT);
    ASSERT_TRUE(file) << DROVANEL_STREAM_JSON_TRANSCRIPT;
    std::vector<Parsed> parsed;
    ToolUseMap tool_uses;
    std::string line;
    while (std::getline(file, line)) {
        parsed.push_back(parse_claude_code_json_lines_simple(line, &tool_uses));
        if (!parsed.back()) continue;
        if (const auto* assistant = std::get_if<ParsedAssistantResponse>(&parsed.back()->second)) {
            for (const auto& block : *assistant->content_blocks) {
                if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
                    tool_uses.insert_or_assign(use->id.str(), std::pair{use->name, use->input});
                }
            }
        }
    }

    auto assistant = [](std::string id, std::vector<ContentBlockTypes> blocks) -> Parsed {
        return std::pair{"assistant", ParsedAssistantResponse{.message_id = AssistantMessageID(std::move(id)),
                                                              .content_blocks = std::move(blocks)}};
    };
    auto tool_use = [](std::string id, std::string name, json::Json input) -> ContentBlockTypes {
        return ToolUseBlock{
            .id = ToolUseID(std::move(id)), .name = std::move(name), .input = std::move(input)};
    };
    const std::string read_output =
        "     1\tdef retry(fn, attempts=3):\n     2\t    delay = 1.0\n     3\t    for _ in range(attempts):\n"
        "     4\t        time.sleep(delay)\n";
    const json::Json grep_input = {{"pattern", "retry\\("}, {"path", "src"}, {"output_mode", "content"}};
    const json::Json bash_input = {{"command", "pytest -q tests/test_retry.py"},
                                   {"description", "Run the retry tests"}};
    const json::Json grep_output =
        json::Json::array({{{"type", "text"}, {"text", "src/retry.py:1:def retry(fn, attempts=3):"}}});
    const std::string bash_output = "Error: exit code 1\nFAILED tests/test_retry.py::test_backoff_doubles";
    const json::Json edit_input = {{"file_path", "/code/src/retry.py"},
                                   {"old_string", "        time.sleep(delay)\n"},
                                   {"new_string", "        time.sleep(delay)\n        delay *= 2\n"}};
    IdentifiedIssue issue;
    issue.key = {.command = "verify", .identifier = "backoff-not-doubled"};
    issue.severity = IssueSeverityLevel::ERROR;
    issue.issue_location = "src/retry.py:4";
    issue.message = "Back-off does not grow";
    issue.description = "The delay stays at one second between attempts.";
    const TelvoCLIToolContent verification{
        .action_outputs = {ActionOutput{.command = "verify",
                                        .outputs = {issue},
                                        .user_display = CommandTextOutput{.output = "1 issue found"}}}};

    const std::vector<Parsed> expected = {
        std::nullopt,  // status before init
        std::pair{"system",
                  ParsedInitResponse{.session_id = kSession,
                                     .mcp_servers = std::map<std::string, std::string>{{"telvo", "connected"},
                                                                                       {"github", "failed"}},
                                     .tools = {"Task", "Bash", "Glob", "Grep", "Read", "Edit", "TodoWrite",
                                               "mcp__telvo__verify"}}},
        assistant("msg_01", {}),  // thinking only
        assistant("msg_01", {TextBlock{.text = "I'll read the retry module first."}}),
        assistant("msg_01", {tool_use("toolu_01", "Read", {{"file_path", "/code/src/retry.py"}})}),
        std::pair{"user", simple_result("toolu_01", "Read", "/code/src/retry.py", read_output,
                                        {{"file_path", "/code/src/retry.py"}}, read_output)},
        assistant("msg_02", {tool_use("toolu_02", "Grep", grep_input)}),
        assistant("msg_02", {tool_use("toolu_03", "Bash", bash_input)}),
        std::pair{"user", simple_result("toolu_02", "Grep", "\"retry\\(\" in src", grep_output.dump(),
                                        grep_input, grep_output)},
        std::pair{"user", simple_result("toolu_03", "Bash", "pytest -q tests/test_retry.py", bash_output,
                                        bash_input, bash_output, true)},
        assistant("msg_03", {tool_use("toolu_04", "mcp__telvo__verify", {{"goal", "The back-off doubles"}})}),
        std::pair{"user", ParsedToolResultResponseSimple{.content_blocks =
                                                             std::vector<ToolResultBlockSimple>{
                                                                 {.tool_use_id = ToolUseID("toolu_04"),
                                                                  .tool_name = "mcp__telvo__verify",
                                                                  .invocation_string =
                                                                      "Telvo CLI action 'verify' found",
                                                                  .content = verification}}}},
        std::nullopt,  // compact boundary
        std::pair{"user",
                  user_text("This session is being continued from a previous conversation that ran out of "
                            "context. The conversation is summarized below:\nThe user asked to fix the "
                            "back-off in src/retry.py.")},
        std::pair{"user", user_text("Now make the delay double.")},
        assistant("msg_04", {tool_use("toolu_05", "Edit", edit_input)}),
        std::pair{"user", simple_result("toolu_05", "Edit", "/code/src/retry.py",
                                        "The file /code/src/retry.py has been updated.", edit_input,
                                        "The file /code/src/retry.py has been updated.")},
        assistant("msg_05", {TextBlock{.text = "Fixed: the delay now doubles after every attempt."}}),
        std::pair{"result",
                  ParsedStreamEndResponse{.is_error = false,
                                          .result = "Fixed: the delay now doubles after every attempt.",
                                          .status = "success",
                                          .duration_ms = 48211.0,
                                          .duration_api_ms = 40102.5,
                                          .num_turns = 7,
                                          .session_id = kSession,
                                          .total_tokens = 95620,
                                          .total_cost_usd = 0.1834}},
    };
    ASSERT_EQ(parsed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        ASSERT_EQ(parsed[i].has_value(), expected[i].has_value());
        if (!parsed[i]) continue;
        EXPECT_EQ(parsed[i]->first, expected[i]->first);
        EXPECT_EQ(parsed[i]->second, expected[i]->second) << model_dump_json(parsed[i]->second) << "\n"
                                                          << model_dump_json(expected[i]->second);
    }
}

TEST(StreamJson, ResponsesKeepLlmTextFromAnalyticsWithoutConsent) {
    const Parsed parsed = parse_claude_code_json_lines_simple(result_line(R"(,"usage":{"input_tokens":4})"));
    ASSERT_TRUE(parsed);
    const auto& end = std::get<ParsedStreamEndResponse>(parsed->second);
    PrivacySettings analytics_only;
    analytics_only.is_product_analytics_enabled = true;
    const json::Json filtered = analytics::filter_model_by_consent(end, analytics_only);
    EXPECT_TRUE(filtered.at("result").is_null());
    EXPECT_TRUE(filtered.at("session_id").is_null());
    EXPECT_EQ(filtered.at("total_tokens"), 4);
    EXPECT_EQ(filtered.at("object_type"), "ParsedStreamEndResponse");
}

}  // namespace drovanel::stream_json_test
