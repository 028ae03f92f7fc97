// The agent programs run inside the test containers against the model stand-in on the container's
// loopback: what every agent test stands on. Nothing leaves the container.

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/processes/running_process.hpp"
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
}

}  // namespace agent_programs_itest_detail

}  // namespace drovanel::test
