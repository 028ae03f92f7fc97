// The agent's reading of Claude Code's output: transcripts the pinned program printed (each line to
// what it becomes), lines of the wrong shape, and the init line's MCP tools grouped by server.

#include "agents/claude_code/claude_json_lines.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/log_capture.hpp"

namespace drovanel {
namespace claude_json_lines_test_detail {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> transcript(const std::string& name) {
    std::ifstream file(fs::path(DROVANEL_AGENTS_TESTDATA) / "claude-code-2.1.346" / (name + ".jsonl"),
                       std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::string cut(const std::string& text, std::size_t size = 48) {
    return text.size() <= size ? text : text.substr(0, size) + "...";
}

// What a response says, in one line: enough to tell every field the agent reads.
std::string describe(const std::optional<ParsedAgentResponseType>& response) {
    if (!response) return "-";
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ParsedInitResponse>) {
                return "init " + std::to_string(r.tools.size()) + " tools " +
                       std::to_string(r.mcp_servers ? r.mcp_servers->size() : 0) + " servers";
            } else if constexpr (std::is_same_v<T, ParsedAssistantResponse>) {
                std::string text = "assistant";
                for (const auto& block : *r.content_blocks) {
                    if (const auto* t = std::get_if<TextBlock>(&block)) text += " text:" + cut(t->text);
                    if (const auto* u = std::get_if<ToolUseBlock>(&block)) {
                        text += " tool_use:" + u->name + "/" + u->id.str();
                    }
                }
                return text;
            } else if constexpr (std::is_same_v<T, ParsedToolResultResponse>) {
                const ToolResultBlock& block = r.content_blocks->at(0);
                std::string content;
                if (const auto* g = std::get_if<GenericToolContent>(&block.content))
                    content = "generic:" + cut(g->text);
                if (const auto* d = std::get_if<DiffToolContent>(&block.content))
                    content = "diff:" + d->file_path;
                if (std::holds_alternative<TelvoCLIToolContent>(block.content)) content = "telvo";
                return "result " + block.tool_use_id.str() + " " + block.tool_name + " [" +
                       block.invocation_string + "] " + content + (block.is_error ? " error" : "");
            } else if constexpr (std::is_same_v<T, ParsedStreamEndResponse>) {
                return "end " + r.status.value_or("?") + (r.is_error ? " error " : " ok ") +
                       cut(r.result.value_or("?"));
            } else {
                return "summary:" + cut(r.content->text);
            }
        },
        *response);
}

// Every line through the parser as the output processor feeds it: the tool uses of earlier lines
// in the map.
std::vector<std::string> parse_all(const std::vector<std::string>& lines, bool is_compacting = false) {
    ToolUseMap tool_uses;
    std::vector<std::string> described;
    for (const std::string& line : lines) {
        const auto parsed = parse_claude_code_json_lines(line, &tool_uses, nullptr, is_compacting);
        if (parsed) {
            if (const auto* assistant = std::get_if<ParsedAssistantResponse>(&*parsed)) {
                for (const auto& block : *assistant->content_blocks) {
                    if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
                        tool_uses[use->id.str()] = {use->name, use->input};
                    }
                }
            }
        }
        described.push_back(describe(parsed));
    }
    return described;
}

TEST(ParseClaudeCodeJsonLines, TranscriptsOfThePinnedProgram) {
    struct Case {
        std::string name;
        std::vector<std::string> expected;
        bool is_compacting = false;
    };
    const std::vector<Case> cases = {
        {"text", {"init 22 tools 0 servers", "assistant text:Hello there.", "end success ok Hello there."}},
        {"thinking_and_text",
         {"init 22 tools 0 servers", "-", "-", "assistant text:Hello after thinking.",
          "end success ok Hello after thinking."}},
        {"tools",
         {"init 22 tools 0 servers", "assistant tool_use:Write/toolu_write",
          "result toolu_write Write [/code/hello.py] generic:File created successfully at: /code/hello.py "
          "(fi...",
          "assistant tool_use:Edit/toolu_edit",
          "result toolu_edit Edit [/code/hello.py] generic:The file /code/hello.py has been updated "
          "success...",
          "assistant tool_use:TodoWrite/toolu_todo",
          "result toolu_todo TodoWrite [update 2 todos] generic:<tool_use_error>Error: No such tool "
          "available: T... "
          "error",
          "assistant tool_use:Bash/toolu_bash",
          "result toolu_bash Bash [cat /code/hello.py] generic:print('world')", "assistant text:All done.",
          "end success ok All done."}},
        {"parallel_tools",
         {"init 22 tools 0 servers", "assistant text:Running two commands.",
          "assistant tool_use:Bash/toolu_one", "assistant tool_use:Bash/toolu_two",
          "result toolu_two Bash [echo two] generic:two", "result toolu_one Bash [echo one] generic:one",
          "assistant text:Both ran.", "end success ok Both ran."}},
        {"failing_tool",
         {"init 22 tools 0 servers", "assistant tool_use:Bash/toolu_fail",
          "result toolu_fail Bash [ls /missing-folder] generic:Exit code 2\nls: cannot access "
          "'/missing-folder':... error",
          "assistant text:The command failed.", "end success ok The command failed."}},
        {"max_turns",
         {"init 22 tools 0 servers", "assistant tool_use:Bash/toolu_turn",
          "result toolu_turn Bash [echo turn] generic:turn",
          "end error_max_turns error Reached maximum number of turns (1)"}},
        {"api_529",
         {"init 22 tools 0 servers", "assistant text:API Error: 529 Overloaded. This is a server-side...",
          "end success error API Error: 529 Overloaded. This is a server-side..."}},
        {"api_401",
         {"init 22 tools 0 servers", "assistant text:Invalid API key \u00b7 Fix external API key",
          "end success error Invalid API key \u00b7 Fix external API key"}},
        {"compact",
         {"-", "-", "init 22 tools 0 servers", "-",
          "summary:This session is being continued from a previous ...", "-", "end success ok "},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(parse_all(transcript(c.name), c.is_compacting), ElementsAreArray(c.expected));
    }
}

TEST(ParseClaudeCodeJsonLines, BlocksOfOneModelResponseShareItsMessageId) {
    std::vector<std::string> ids;
    for (const std::string& line : transcript("parallel_tools")) {
        const auto parsed = parse_claude_code_json_lines(line);
        if (const auto* assistant = parsed ? std::get_if<ParsedAssistantResponse>(&*parsed) : nullptr) {
            ids.push_back(assistant->message_id->str());
        }
    }
    EXPECT_THAT(ids, ElementsAre("msg_stand_in_1", "msg_stand_in_1", "msg_stand_in_1", "msg_stand_in_2"));
}

TEST(ParseClaudeCodeJsonLines, ACompactionSummaryIsAStringOrOneTextBlock) {
    const std::string as_blocks =
        R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"This session is being continued."}]}})";
    struct Case {
        std::string name;
        std::string line;
        bool is_compacting;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a string", transcript("compact")[4], true,
         "summary:This session is being continued from a previous ..."},
        {"one text block", as_blocks, true, "summary:This session is being continued."},
        {"the same outside compaction", as_blocks, false, "-"},
        {"the command's echo", transcript("compact")[5], true, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(parse_claude_code_json_lines(c.line, nullptr, nullptr, c.is_compacting)),
                  c.expected);
    }
}

TEST(ParseClaudeCodeJsonLines, HostileLinesGiveNothingOrADecodeError) {
    const std::string huge(kMaxStreamJsonLineBytes + 1, ' ');
    struct Case {
        std::string name;
        std::string line;
        bool is_decode_error = false;
        bool is_warned = true;
    };
    const std::vector<Case> cases = {
        {"not JSON", "Error: connect ECONNREFUSED", true, false},
        {"cut-off line", R"({"type":"assistant","message":{"id":"m","content":[{"type":"te)", true, false},
        {"message id a number",
         R"({"type":"assistant","message":{"id":7,"content":[{"type":"text","text":"x"}]}})"},
        {"tool use without id",
         R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","name":"Bash"}]}})"},
        {"tool result without id",
         R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})"},
        {"result text a list", R"({"type":"result","subtype":"success","result":["a"]})"},
        {"errors not texts", R"({"type":"result","subtype":"error_during_execution","errors":[{"a":1}]})"},
        {"init without session id", R"({"type":"system","subtype":"init"})"},
        {"not UTF-8",
         "{\"type\":\"assistant\",\"message\":{\"id\":\"m\",\"content\":[{\"type\":\"text\",\"text\":"
         "\"\xc3\x28\"}]}}"},
        {"a JSON list", "[1,2]"},
        {"more than the longest line", huge},
        {"an assistant line with no blocks", R"({"type":"assistant","message":{"id":"m","content":[]}})",
         false, false},
        {"a system line before init", R"({"type":"system","subtype":"status","status":"compacting"})", false,
         false},
        {"an unknown kind", R"({"type":"rate_limit_event","x":1})", false, false},
        {"a blank line", "  \r", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::LogCapture capture;
        if (c.is_decode_error) {
            EXPECT_THROW((void)parse_claude_code_json_lines(c.line), StreamJsonDecodeError);
            continue;
        }
        EXPECT_EQ(describe(parse_claude_code_json_lines(c.line)), "-");
        bool is_warned = false;
        for (const log::Record& record : capture.records())
            is_warned = is_warned || record.level.no >= log::kWarning.no;
        EXPECT_EQ(is_warned, c.is_warned);
    }
}

TEST(ParseClaudeCodeJsonLines, ResultsOfTheCodeCheckToolKeepTheirContent) {
    const ToolUseMap tool_uses = {{"toolu_check", {"mcp__telvo__verify", ToolInput::object()}}};
    const std::string line =
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_check","content":[{"type":"text","text":"[]"}]}]}})";
    EXPECT_EQ(
        describe(parse_claude_code_json_lines(line, &tool_uses)),
        "result toolu_check mcp__telvo__verify [Executed 0 Telvo CLI actions and received 0 outputs] telvo");
}

TEST(ParseMcpToolsByServer, GroupsToolsUnderTheirServers) {
    const test::LogCapture capture;
    const auto servers = parse_mcp_tools_by_server(
        {"Bash", "mcp__telvo__verify", "mcp__telvo_tools__check__deep", "mcp__github__list_issues",
         "mcp__gone__x", "mcp__nothing"},
        {{"telvo", "connected"}, {"telvo_tools", "connected"}, {"github", "failed"}, {"empty", "pending"}});
    EXPECT_EQ(
        servers,
        (std::map<std::string, MCPServerInfo>{
            {"empty", {.status = "pending", .server_type = MCPServerType::EXTERNAL, .tools = {}}},
            {"github",
             {.status = "failed", .server_type = MCPServerType::EXTERNAL, .tools = {"list_issues"}}},
            {"telvo", {.status = "connected", .server_type = MCPServerType::TELVO_CLI, .tools = {"verify"}}},
            {"telvo_tools",
             {.status = "connected", .server_type = MCPServerType::TELVO_CLI, .tools = {"check__deep"}}},
        }));
    EXPECT_THAT(capture.messages(),
                ::testing::Contains("Found MCP tool 'mcp__gone__x' for unknown server 'gone'"));
}

}  // namespace claude_json_lines_test_detail
}  // namespace drovanel
