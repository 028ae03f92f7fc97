// Captures what the real Claude Code program prints for the turns the parser's tests read, against
// the model stand-in in a container, into testdata/claude-code-<version>/. Run by hand when the
// pinned version changes:
//   agents_itests --gtest_also_run_disabled_tests --gtest_filter='ClaudeTranscripts.*'

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/processes/running_process.hpp"
#include "test_support/transcript_capture.hpp"

namespace drovanel::test {
namespace claude_transcripts_itest_detail {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kVersion = "2.1.346";

using namespace stand_in;

class ClaudeTranscripts : public TranscriptCaptureTest {
  protected:
    ClaudeTranscripts()
        : TranscriptCaptureTest(fs::path(DROVANEL_AGENTS_TESTDATA) / ("claude-code-" + std::string(kVersion)),
                                "drovanel-transcripts") {}

    // One turn in the current container, the stand-in scripted with `replies` (those of earlier
    // turns in this container first); its standard output is stored as `<name>.jsonl`.
    std::string capture(const std::string& name, const Json& replies, std::vector<std::string> arguments) {
        stand_in_->script(replies);
        std::vector<std::string> command{
            "exec", "-u",          "drovanel", "-w", "/code", "-e", "ANTHROPIC_API_KEY=sk-ant-stand-in",
            "-e",   "IS_SANDBOX=1"};
        for (const std::string& variable : ModelStandIn::claude_code_env()) {
            command.insert(command.end(), {"-e", variable});
        }
        command.insert(command.end(), {container(), "claude", "-p", "--output-format", "stream-json",
                                       "--verbose", "--dangerously-skip-permissions"});
        command.insert(command.end(), arguments.begin(), arguments.end());
        const FinishedProcess turn = docker(command, false);
        EXPECT_FALSE(turn.stdout.empty()) << name << ": " << turn.stderr;
        store(name, turn.stdout);
        return turn.stdout;
    }

    static std::string session_id_of(const std::string& output) {
        std::string id;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            const Json parsed = Json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.contains("session_id")) id = parsed["session_id"];
        }
        return id;
    }
};

TEST_F(ClaudeTranscripts, DISABLED_Capture) {
    start_container();
    capture("text", Json::array({reply(Json::array({text("Hello there.")}))}), {"Say hello"});
    start_container();
    capture(
        "thinking_and_text",
        Json::array({reply(Json::array({{{"type", "thinking"}, {"thinking", "The user wants a greeting."}},
                                        text("Hello after thinking.")}))}),
        {"Think, then say hello"});
    start_container();
    capture("tools",
            Json::array({
                reply(Json::array(
                    {tool_use("toolu_write", "Write",
                              {{"file_path", "/code/hello.py"}, {"content", "print('hello')\n"}})})),
                reply(Json::array({tool_use(
                    "toolu_edit", "Edit",
                    {{"file_path", "/code/hello.py"}, {"old_string", "hello"}, {"new_string", "world"}})})),
                reply(Json::array({tool_use("toolu_todo", "TodoWrite",
                                            {{"todos", Json::array({{{"content", "Write the file"},
                                                                     {"status", "completed"},
                                                                     {"activeForm", "Writing the file"}},
                                                                    {{"content", "Run it"},
                                                                     {"status", "in_progress"},
                                                                     {"activeForm", "Running it"}}})}})})),
                reply(Json::array(
                    {tool_use("toolu_bash", "Bash",
                              {{"command", "cat /code/hello.py"}, {"description", "Show the file"}})})),
                reply(Json::array({text("All done.")})),
            }),
            {"Write, edit, plan and run"});
    start_container();
    const std::string parallel =
        capture("parallel_tools",
                Json::array({
                    reply(Json::array(
                        {text("Running two commands."),
                         tool_use("toolu_one", "Bash", {{"command", "echo one"}, {"description", "One"}}),
                         tool_use("toolu_two", "Bash", {{"command", "echo two"}, {"description", "Two"}})})),
                    reply(Json::array({text("Both ran.")})),
                }),
                {"Run two commands at once"});
    // The session log of that turn, as the program keeps it.
    const std::string session_id = session_id_of(parallel);
    ASSERT_FALSE(session_id.empty());
    const FinishedProcess session_log =
        docker({"exec", "-u", "drovanel", container(), "bash", "-c",
                "cat ~/.claude/projects/-code/\"$1\".jsonl", "-", session_id});
    store("session_parallel_tools", session_log.stdout);

    start_container();
    capture("failing_tool",
            Json::array({
                reply(Json::array({tool_use("toolu_fail", "Bash",
                                            {{"command", "ls /missing-folder"}, {"description", "Fail"}})})),
                reply(Json::array({text("The command failed.")})),
            }),
            {"Run a failing command"});
    start_container();
    capture("max_turns",
            Json::array({
                reply(Json::array(
                    {tool_use("toolu_turn", "Bash", {{"command", "echo turn"}, {"description", "Turn"}})})),
                reply(Json::array({text("Should not be reached.")})),
            }),
            {"--max-turns", "1", "Use a tool"});
    start_container();
    capture("api_529", Json::array({error_reply(529, "overloaded_error", "Overloaded")}), {"Hello"});
    start_container();
    capture("api_401", Json::array({error_reply(401, "authentication_error", "invalid x-api-key")}),
            {"Hello"});

    start_container();
    const std::string first =
        capture("compact_before", Json::array({reply(Json::array({text("Hi.")}))}), {"Hi"});
    capture("compact",
            Json::array({reply(Json::array({text("Hi.")})),
                         reply(Json::array({text("<summary>The user said hi and was greeted.</summary>")}))}),
            {"--resume", session_id_of(first), "/compact"});
}

// Files outside the workspace: a write that works, one the system refuses, and an edit.
TEST_F(ClaudeTranscripts, DISABLED_CaptureOutsideTheWorkspace) {
    start_container();
    capture("outside_workspace",
            Json::array({
                reply(Json::array({tool_use("toolu_outside", "Write",
                                            {{"file_path", "/tmp/outside.txt"}, {"content", "one\n"}})})),
                reply(Json::array({tool_use("toolu_denied", "Write",
                                            {{"file_path", "/etc/denied.txt"}, {"content", "no\n"}})})),
                reply(Json::array({tool_use(
                    "toolu_edit", "Edit",
                    {{"file_path", "/tmp/outside.txt"}, {"old_string", "one"}, {"new_string", "two"}})})),
                reply(Json::array({text("Done outside.")})),
            }),
            {"Write outside the workspace"});
}

}  // namespace claude_transcripts_itest_detail
}  // namespace drovanel::test
