// Captures what the real Claude Code program prints for the turns the parser's tests read, against
// the model stand-in in a container, into testdata/claude-code-<version>/. Run by hand when the
// pinned version changes:
//   agents_itests --gtest_also_run_disabled_tests --gtest_filter='ClaudeTranscripts.*'

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/processes/running_process.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/model_stand_in.hpp"

namespace drovanel::test {
namespace claude_transcripts_itest_detail {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr Seconds kDockerTimeout{180.0};
constexpr std::string_view kVersion = "2.1.346";

FinishedProcess docker(std::vector<std::string> arguments, bool is_checked = true) {
    arguments.insert(arguments.begin(), "docker");
    return run_blocking(arguments, {.is_checked = is_checked, .timeout = kDockerTimeout});
}

using namespace stand_in;

class ClaudeTranscripts : public DockerEngineTest {
  protected:
    void TearDown() override {
        stand_in_.reset();
        for (const std::string& container : containers_) docker({"rm", "-f", container}, false);
    }

    // A fresh container and stand-in: the stand-in serves its replies once, counted from its start.
    void start_container() {
        // The stand-in of an earlier container may share the loopback: it goes with its container.
        stand_in_.reset();
        if (!containers_.empty()) docker({"rm", "-f", containers_.back()}, false);
        containers_.push_back(unique_docker_name("drovanel-transcripts"));
        docker({"run", "-d", "--name", containers_.back(), test_agents_image()});
        stand_in_.emplace(containers_.back());
    }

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
        command.insert(command.end(), {containers_.back(), "claude", "-p", "--output-format", "stream-json",
                                       "--verbose", "--dangerously-skip-permissions"});
        command.insert(command.end(), arguments.begin(), arguments.end());
        const FinishedProcess turn = docker(command, false);
        EXPECT_FALSE(turn.stdout.empty()) << name << ": " << turn.stderr;
        std::ofstream(folder() / (name + ".jsonl"), std::ios::binary) << turn.stdout;
        return turn.stdout;
    }

    static fs::path folder() {
        const fs::path path = fs::path(DROVANEL_AGENTS_TESTDATA) / ("claude-code-" + std::string(kVersion));
        fs::create_directories(path);
        return path;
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

    std::vector<std::string> containers_;
    std::optional<ModelStandIn> stand_in_;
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
        docker({"exec", "-u", "drovanel", containers_.back(), "bash", "-c",
                "cat ~/.claude/projects/-code/\"$1\".jsonl", "-", session_id});
    std::ofstream(folder() / "session_parallel_tools.jsonl", std::ios::binary) << session_log.stdout;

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

}  // namespace claude_transcripts_itest_detail
}  // namespace drovanel::test
