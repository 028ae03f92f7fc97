// The Codex line parser on the lines the pinned program prints and on lines it should never print.

#include "agents/codex/codex_json_lines.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/text/utf8.hpp"

namespace drovanel {
namespace codex_json_lines_test_detail {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

std::vector<std::string> transcript(const std::string& name) {
    std::ifstream file(fs::path(DROVANEL_CODEX_TESTDATA) / "codex-0.172.0" / (name + ".jsonl"),
                       std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The response as JSON without its absent fields and with the random 32-digit ids replaced, so that tables
// can state it whole.
std::string shape(const std::optional<ParsedAgentResponseType>& parsed) {
    if (!parsed) return "nothing";
    json::Json value = model_dump(*parsed);
    for (auto field = value.begin(); field != value.end();) {
        field = field->is_null() ? value.erase(field) : std::next(field);
    }
    const std::string text = value.dump();
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t hex = 0;
        while (i + hex < text.size() && is_lower_hex(text[i + hex])) ++hex;
        if (hex == 32) {
            out += "<id>";
        } else {
            out.append(text, i, std::max<std::size_t>(hex, 1));
        }
        i += std::max<std::size_t>(hex, 1);
    }
    return out;
}

TEST(ParseCodexJsonLines, LinesOfEachKind) {
    struct Case {
        std::string name;
        std::string line;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"session start", R"({"type":"thread.started","thread_id":"01a2-b3"})",
         R"({"object_type":"ParsedInitResponse","session_id":"01a2-b3","tools":[]})"},
        {"turn end adds input and output",
         R"({"type":"turn.completed","usage":{"input_tokens":5,"output_tokens":7}})",
         R"({"object_type":"ParsedStreamEndResponse","is_error":false,"total_tokens":12})"},
        {"turn end without usage", R"({"type":"turn.completed"})",
         R"({"object_type":"ParsedStreamEndResponse","is_error":false,"total_tokens":0})"},
        {"agent message",
         R"({"type":"item.completed","item":{"id":"item_3","type":"agent_message","text":"All done."}})",
         R"({"object_type":"ParsedAssistantResponse","message_id":"<id>","content_blocks":[{"object_type":"TextBlock","type":"text","text":"All done.\n\n"}]})"},
        {"reasoning reads like an agent message",
         R"({"type":"item.completed","item":{"id":"item_1","type":"reasoning","text":"Look first."}})",
         R"({"object_type":"ParsedAssistantResponse","message_id":"<id>","content_blocks":[{"object_type":"TextBlock","type":"text","text":"Look first.\n\n"}]})"},
        {"command started",
         R"({"type":"item.started","item":{"id":"item_2","type":"command_execution","command":"ls","aggregated_output":"","status":"in_progress"}})",
         R"({"object_type":"ParsedAssistantResponse","message_id":"<id>","content_blocks":[{"object_type":"ToolUseBlock","type":"tool_use","id":"item_2","name":"command","input":{"command":"ls"}}]})"},
        {"command completed",
         R"({"type":"item.completed","item":{"id":"item_2","type":"command_execution","command":"ls","aggregated_output":"a\nb\n","exit_code":0}})",
         R"({"object_type":"ParsedToolResultResponse","content_blocks":[{"object_type":"ToolResultBlock","type":"tool_result","tool_use_id":"item_2","tool_name":"command","invocation_string":"ls","content":{"content_type":"generic","text":"a\nb\n"},"is_error":false}]})"},
        {"command failed, with its code",
         R"({"type":"item.completed","item":{"id":"item_5","type":"command_execution","command":"false","aggregated_output":"no such file","exit_code":1,"status":"failed"}})",
         R"({"object_type":"ParsedToolResultResponse","content_blocks":[{"object_type":"ToolResultBlock","type":"tool_result","tool_use_id":"item_5","tool_name":"command","invocation_string":"false","content":{"content_type":"generic","text":"no such file\nExit code: 1"},"is_error":true}]})"},
        {"command failed, without a code",
         R"({"type":"item.completed","item":{"id":"item_6","type":"command_execution","command":"x","aggregated_output":"","status":"failed"}})",
         R"({"object_type":"ParsedToolResultResponse","content_blocks":[{"object_type":"ToolResultBlock","type":"tool_result","tool_use_id":"item_6","tool_name":"command","invocation_string":"x","content":{"content_type":"generic","text":""},"is_error":true}]})"},
        {"command updated",
         R"({"type":"item.updated","item":{"id":"item_2","type":"command_execution","command":"ls"}})",
         "nothing"},
        {"a delete without a diff tracker",
         R"({"type":"item.completed","item":{"id":"item_4","type":"file_change","changes":[{"path":"/code/a","kind":"delete"}]}})",
         R"({"object_type":"ParsedToolResultResponse","content_blocks":[]})"},
        {"blank line", "   \t ", "nothing"},
        {"escape sequences only", "\x1b[0m\x1b[2K  \x1b[?25h", "nothing"},
        {"escapes around JSON", "\x1b[32m{\"type\":\"thread.started\",\"thread_id\":\"t1\"}\x1b[0m",
         R"({"object_type":"ParsedInitResponse","session_id":"t1","tools":[]})"},
        {"turn start", R"({"type":"turn.started"})", "nothing"},
        {"error item", R"({"type":"item.completed","item":{"id":"item_0","type":"error","message":"x"}})",
         "nothing"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shape(parse_codex_json_lines(c.line)), c.expected) << c.name;
    }
}

TEST(ParseCodexJsonLines, HostileLinesGiveNothingOrDefaultsNeverACrash) {
    struct Case {
        std::string name;
        std::string line;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"not an object", "[1,2,3]", "nothing"},
        {"a bare string", R"("thread.started")", "nothing"},
        {"type not a string", R"({"type":7,"thread_id":"t"})", "nothing"},
        {"session id missing", R"({"type":"thread.started"})", "nothing"},
        {"session id a number", R"({"type":"thread.started","thread_id":12})", "nothing"},
        {"tokens as text", R"({"type":"turn.completed","usage":{"input_tokens":"5","output_tokens":7}})",
         R"({"object_type":"ParsedStreamEndResponse","is_error":false,"total_tokens":7})"},
        {"negative and fractional tokens",
         R"({"type":"turn.completed","usage":{"input_tokens":-5,"output_tokens":2.5}})",
         R"({"object_type":"ParsedStreamEndResponse","is_error":false,"total_tokens":0})"},
        {"usage not an object", R"({"type":"turn.completed","usage":[5,7]})",
         R"({"object_type":"ParsedStreamEndResponse","is_error":false,"total_tokens":0})"},
        {"huge token counts do not overflow",
         R"({"type":"turn.completed","usage":{"input_tokens":18446744073709551615,"output_tokens":18446744073709551615}})",
         R"({"object_type":"ParsedStreamEndResponse","is_error":false,"total_tokens":9223372036854775806})"},
        {"item not an object", R"({"type":"item.completed","item":"agent_message"})", "nothing"},
        {"item type missing", R"({"type":"item.completed","item":{"text":"hi"}})", "nothing"},
        {"message text not a string",
         R"({"type":"item.completed","item":{"type":"agent_message","text":{"a":1}}})",
         R"({"object_type":"ParsedAssistantResponse","message_id":"<id>","content_blocks":[{"object_type":"TextBlock","type":"text","text":"\n\n"}]})"},
        {"command without id",
         R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})", "nothing"},
        {"command id empty", R"({"type":"item.completed","item":{"id":"","type":"command_execution"}})",
         "nothing"},
        {"command missing, output a number",
         R"({"type":"item.completed","item":{"id":"i","type":"command_execution","aggregated_output":3}})",
         R"({"object_type":"ParsedToolResultResponse","content_blocks":[{"object_type":"ToolResultBlock","type":"tool_result","tool_use_id":"i","tool_name":"command","invocation_string":"","content":{"content_type":"generic","text":""},"is_error":false}]})"},
        {"changes not a list",
         R"({"type":"item.completed","item":{"type":"file_change","changes":{"path":"/a"}}})",
         R"({"object_type":"ParsedToolResultResponse","content_blocks":[]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shape(parse_codex_json_lines(c.line)), c.expected) << c.name;
    }
}

TEST(ParseCodexJsonLines, TextThatIsNotJsonIsADecodeErrorCutInTheMiddle) {
    const std::vector<std::string> lines{"thread started", "{\"type\":\"turn.completed\"",
                                         "Error: panicked at 'boom'", std::string(100000, 'x') + "tail-end",
                                         "\xff\xfe bytes that are no text, tail-end"};
    for (const std::string& line : lines) {
        try {
            (void)parse_codex_json_lines(line);
            ADD_FAILURE() << "no error for " << line.substr(0, 40);
        } catch (const CodexJsonDecodeError& error) {
            const std::string what = error.what();
            EXPECT_THAT(what, ::testing::StartsWith("JSON decode error from Codex line: " +
                                                    decode_utf8_lossy(line.substr(0, 10))));
            EXPECT_LE(what.size(), kCodexDecodeErrorLineBytes + 100);
            EXPECT_THAT(what, ::testing::EndsWith(line.substr(line.size() - 8)));
            // It goes into a stored message: any byte of the line becomes text JSON can hold.
            EXPECT_NO_THROW((void)json::Json(what).dump());
        }
    }
}

TEST(ParseCodexJsonLines, TranscriptOfThePinnedProgram) {
    // Each kind the table names, in the order the program printed them.
    std::vector<std::string> kinds;
    std::optional<std::int64_t> tokens;
    for (const std::string& line : transcript("turn")) {
        const auto parsed = parse_codex_json_lines(line);
        if (!parsed) continue;
        const json::Json value = model_dump(*parsed);
        std::string kind = value["object_type"];
        if (value.contains("content_blocks") && !value["content_blocks"].empty()) {
            kind += " " + value["content_blocks"][0]["object_type"].get<std::string>();
        }
        if (const auto* end = std::get_if<ParsedStreamEndResponse>(&*parsed)) tokens = end->total_tokens;
        kinds.push_back(kind);
    }
    EXPECT_THAT(kinds, ::testing::ElementsAre(
                           "ParsedInitResponse", "ParsedAssistantResponse TextBlock",
                           "ParsedAssistantResponse ToolUseBlock", "ParsedToolResultResponse ToolResultBlock",
                           "ParsedToolResultResponse", "ParsedToolResultResponse", "ParsedToolResultResponse",
                           "ParsedToolResultResponse", "ParsedAssistantResponse TextBlock",
                           "ParsedStreamEndResponse"));
    // The stand-in's usage of its four responses, as the program adds it up.
    EXPECT_EQ(tokens, 4 * (120 + 30));
}

}  // namespace codex_json_lines_test_detail
}  // namespace drovanel
