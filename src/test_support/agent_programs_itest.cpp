// The agent programs run inside the test containers against the model stand-in on the container's
// loopback: what every agent test stands on. Nothing leaves the container.

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/processes/running_process.hpp"
#include "test_support/codex_replies.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/model_stand_in.hpp"

namespace drovanel::test {

namespace agent_programs_itest_detail {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

constexpr Seconds kDockerTimeout{120.0};

FinishedProcess docker(std::vector<std::string> arguments, bool is_checked = true) {
    arguments.insert(arguments.begin(), "docker");
    return run_blocking(arguments, {.is_checked = is_checked, .timeout = kDockerTimeout});
}

std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(Json::parse(line));
    }
    return lines;
}

class AgentPrograms : public DockerEngineTest {
  protected:
    void SetUp() override {
        DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        container_ = unique_docker_name("drovanel-agents");
        ASSERT_FALSE(test_agents_image().empty())
            << "DROVANEL_TEST_AGENTS_IMAGE is unset: scripts/docker-engine.sh sets it";
        docker({"run", "-d", "--name", container_, test_agents_image()});
    }
    void TearDown() override {
        if (!container_.empty()) docker({"rm", "-f", container_}, false);
    }

    // One turn of Claude Code as the container user, in the workspace, its lines of stream JSON.
    FinishedProcess claude(const std::string& prompt) {
        std::vector<std::string> command{
            "exec", "-u", "drovanel", "-w", "/code", "-e", "ANTHROPIC_API_KEY=sk-ant-stand-in"};
        for (const std::string& variable : ModelStandIn::claude_code_env()) {
            command.insert(command.end(), {"-e", variable});
        }
        command.insert(command.end(), {container_, "claude", "-p", prompt, "--output-format", "stream-json",
                                       "--verbose", "--dangerously-skip-permissions"});
        return docker(command, false);
    }

    // The Codex settings an agent writes at its start, pointed at the stand-in afterwards.
    void set_up_codex(const ModelStandIn& stand_in) {
        docker({"exec", "-u", "drovanel", container_, "bash", "-c",
                "mkdir -p ~/.codex && umask 077 && printf '%s' '{\"OPENAI_API_KEY\": \"sk-stand-in\"}' "
                ">~/.codex/auth.json && printf '[projects.\"/code\"]\\ntrust_level = \"trusted\"\\n' "
                ">~/.codex/config.toml"});
        stand_in.configure_codex("/home/drovanel/.codex/config.toml", "drovanel");
    }

    // One run of the agent's fixed command line, the instructions on its standard input.
    FinishedProcess codex(const std::string& instructions, const std::string& resume = "") {
        docker({"exec", "-u", "drovanel", container_, "bash", "-c",
                "printf '%s' \"$1\" >/tmp/instructions.txt", "-", instructions});
        const std::string line =
            "codex exec --json --sandbox danger-full-access --dangerously-bypass-approvals-and-sandbox" +
            (resume.empty() ? "" : " resume '" + resume + "'") + " < /tmp/instructions.txt";
        return docker({"exec", "-u", "drovanel", "-w", "/code", "-e", "OPENAI_API_KEY=sk-stand-in",
                       container_, "bash", "-c", line},
                      false);
    }

    std::string container_;
};

TEST_F(AgentPrograms, ClaudeCodeRunsAToolTurnAndReportsAnApiErrorThroughTheStandIn) {
    ModelStandIn stand_in(container_);
    stand_in.script(Json::array({
        {{"content",
          {{{"type", "tool_use"},
            {"id", "toolu_1"},
            {"name", "Bash"},
            {"input", {{"command", "echo from-the-tool"}, {"description", "Say it"}}}}}},
         {"stop_reason", "tool_use"}},
        {{"content", {{{"type", "text"}, {"text", "All done."}}}}},
        {{"status", 401},
         {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}},
         {"retry", false}},
    }));

    const FinishedProcess turn = claude("Say it through the shell");
    ASSERT_EQ(turn.returncode, 0) << turn.stderr;
    const std::vector<Json> lines = json_lines(turn.stdout);
    std::vector<std::string> kinds;
    for (const Json& line : lines) {
        if (line["type"] == "system" && line.value("subtype", "") != "init") continue;
        kinds.push_back(line["type"].get<std::string>());
    }
    EXPECT_THAT(kinds, ::testing::ElementsAre("system", "assistant", "user", "assistant", "result"));
    EXPECT_EQ(lines.back()["result"], "All done.");
    EXPECT_EQ(lines.back().value("is_error", true), false);

    // The tool really ran in the container and its output went back to the model.
    const std::vector<Json> requests = stand_in.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_THAT(requests[0]["path"].get<std::string>(), HasSubstr("/v1/messages"));
    EXPECT_EQ(requests[0]["body"]["stream"], true);
    EXPECT_THAT(requests[1]["body"]["messages"].dump(), HasSubstr("from-the-tool"));

    const FinishedProcess failed = claude("Again");
    const std::vector<Json> failed_lines = json_lines(failed.stdout);
    ASSERT_FALSE(failed_lines.empty()) << failed.stderr;
    EXPECT_EQ(failed_lines.back()["type"], "result");
    EXPECT_EQ(failed_lines.back()["is_error"], true);
    EXPECT_EQ(stand_in.requests().size(), 3u);

    // A request the stand-in is still writing is not read yet.
    docker({"exec", container_, "bash", "-c", "printf '{\"method\": \"PO' >>\"$1/requests.jsonl\"", "-",
            ModelStandIn::kFolder});
    EXPECT_EQ(stand_in.requests().size(), 3u);
}

TEST_F(AgentPrograms, CodexAcceptsTheAgentsCommandLineAndResumesItsSession) {
    ModelStandIn stand_in(container_);
    set_up_codex(stand_in);
    stand_in.script(Json::array({
        {{"output",
          {{{"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", "Look first."}}}}},
           codex::command("call_1", "echo from-the-tool")}}},
        {{"output",
          {codex::command(
              "call_2",
              "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: notes.txt\n+first\n*** End Patch\nEOF")}}},
        {{"output",
          {{{"type", "message"},
            {"role", "assistant"},
            {"content", {{{"type", "output_text"}, {"text", "All done."}}}}}}},
         {"usage", {{"input_tokens", 30}, {"output_tokens", 12}}}},
        {{"output",
          {{{"type", "message"},
            {"role", "assistant"},
            {"content", {{{"type", "output_text"}, {"text", "Still here."}}}}}}}},
    }));

    const FinishedProcess turn = codex("Say it through the shell");
    ASSERT_EQ(turn.returncode, 0) << turn.stderr;
    const std::vector<Json> lines = json_lines(turn.stdout);
    std::vector<std::string> events;
    for (const Json& line : lines) {
        const std::string type = line["type"];
        const std::string item = line.contains("item") ? line["item"].value("type", "") : "";
        if (item == "error") continue;  // notices about the stand-in's unknown model
        events.push_back(item.empty() ? type : type + " " + item);
    }
    EXPECT_THAT(events,
                ::testing::ElementsAre("thread.started", "turn.started", "item.completed reasoning",
                                       "item.started command_execution", "item.completed command_execution",
                                       "item.started file_change", "item.completed file_change",
                                       "item.completed agent_message", "turn.completed"))
        << turn.stdout;
    ASSERT_FALSE(lines.empty());
    const std::string thread_id = lines.front().value("thread_id", "");
    EXPECT_FALSE(thread_id.empty());
    EXPECT_EQ(docker({"exec", container_, "cat", "/code/notes.txt"}).stdout, "first\n");

    // The command's output went back to the model; the instructions came from standard input.
    const std::vector<Json> requests = stand_in.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["path"], "/v1/responses");
    EXPECT_THAT(requests[0]["body"]["input"].dump(), HasSubstr("Say it through the shell"));
    EXPECT_THAT(requests[1]["body"]["input"].dump(), HasSubstr("from-the-tool"));

    const FinishedProcess resumed = codex("Once more", thread_id);
    ASSERT_EQ(resumed.returncode, 0) << resumed.stderr;
    const std::vector<Json> resumed_lines = json_lines(resumed.stdout);
    ASSERT_FALSE(resumed_lines.empty());
    EXPECT_EQ(resumed_lines.front().value("thread_id", ""), thread_id);
    // The resumed run sent the earlier turn along with the new instructions.
    const Json last = stand_in.requests().back()["body"]["input"];
    EXPECT_THAT(last.dump(), HasSubstr("All done."));
    EXPECT_THAT(last.dump(), HasSubstr("Once more"));
}

}  // namespace agent_programs_itest_detail

}  // namespace drovanel::test
